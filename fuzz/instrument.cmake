# Coverage for libFuzzer plus AddressSanitizer and UndefinedBehaviorSanitizer
# on every target, so that a finding anywhere below a harness stops the run.
# -fsanitize=function is left out: clang 14 cannot emit it for coroutines.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TARVIX_FUZZ needs clang: configure with CC=clang CXX=clang++")
endif()
set(tarvix_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${tarvix_fuzz_flags})
add_link_options(-fsanitize=address,undefined)
