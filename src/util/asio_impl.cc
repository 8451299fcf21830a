// Asio, Asio SSL and Beast are built with separate compilation: their
// implementation is compiled here once instead of in every file that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
