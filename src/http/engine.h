// Engine: the route table and the handler chains. Routes are matched on the
// percent-decoded path, case-sensitively, one table per method; ":name"
// segments match one whole non-empty segment. A path that only differs from a
// route by a trailing slash (one too many or one missing) is redirected;
// anything else unmatched gets the plain-text 404 answer after passing the
// global middleware.
//
// Thread safety: build an Engine on one thread (Use, Handle, NewGroup) before
// serving starts; after that it is only read, and Serve may run for any number
// of requests on any threads at once. The Engine keeps the handler functions it
// is given; a Group points into its Engine and must not outlive it. Routes()
// is owned by the Engine. Recovery() returns a step that the caller owns.
#ifndef TARVIX_HTTP_ENGINE_H_
#define TARVIX_HTTP_ENGINE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/context.h"

namespace tarvix::http {

// Whether a request would be refused on its head alone; lets a protected
// route refuse a request before its body is read.
using HeadCheck = std::function<bool(const Request&)>;

class Engine {
 public:
  class Group {
   public:
    void Handle(std::string_view method, std::string_view path, HandlerFunc handler);

   private:
    friend class Engine;
    Group(Engine* engine, std::string prefix, Chain middleware, HeadCheck refuses)
        : engine_(engine), prefix_(std::move(prefix)), middleware_(std::move(middleware)),
          refuses_(std::move(refuses)) {}
    Engine* engine_;
    std::string prefix_;
    Chain middleware_;
    HeadCheck refuses_;
  };

  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Adds a step to every chain registered after this call and to the 404 chain.
  void Use(HandlerFunc step);
  // Registers a route whose chain is the global middleware and `handler`.
  void Handle(std::string_view method, std::string_view path, HandlerFunc handler);
  // A group whose routes run the global middleware, then `middleware`.
  // `refuses`, when given, tells from a request's head whether `middleware`
  // would refuse it (and answer without looking at the body).
  Group NewGroup(std::string prefix, Chain middleware, HeadCheck refuses = nullptr);

  // The registered routes as (method, path), in the order of registration.
  const std::vector<std::pair<std::string, std::string>>& Routes() const { return routes_; }

  // Answers one request: runs the matching chain, or redirects, or gives 404.
  boost::asio::awaitable<void> Serve(Context& c) const;

  // Whether the route of `request` (at the percent-decoded `path`) has a
  // head check that refuses it: its body need not be read.
  bool RefusesHead(const Request& request, std::string_view path) const;

 private:
  struct Tables;
  void Add(std::string_view method, std::string path, Chain chain, HeadCheck refuses = nullptr);
  std::unique_ptr<Tables> tables_;
  Chain global_;
  std::vector<std::pair<std::string, std::string>> routes_;
};

// The plain-text 404 answer of an unmatched request, for a handler that finds
// nothing under its route.
boost::asio::awaitable<void> NotFound(Context& c);

// The recovery step: stops a panic (an exception escaping the rest of the
// chain), reports it on standard error with the request head, and answers 500
// with an empty body; a broken connection is only recorded.
HandlerFunc Recovery();

}  // namespace tarvix::http

#endif  // TARVIX_HTTP_ENGINE_H_
