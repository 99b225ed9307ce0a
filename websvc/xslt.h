// WSQL_XSLT: the place where a meta request would apply the XSL stylesheet its client names. The
// server performs no transformation: a stylesheet named by a client could read files and fetch
// URLs on the server's behalf, and a working transform would change what exports and mails carry.
// Every transform fails with 10 and produces nothing; the caller keeps its untransformed body and
// appends "<transform>FAILED</transform>" to it.
#pragma once

#include <cstdint>

class WSQL_XSLT {
 public:
  static constexpr int kNotAvailable = 10;

  WSQL_XSLT();
  virtual ~WSQL_XSLT();

  // The one-time initialisation of the transform facility at the server start: prepares nothing,
  // answers 0.
  static int initOnce();
  // Answers 10; reads nothing and leaves both output arguments as they are.
  int transformObject(const char* input, uint32_t inputLength, const char* stylesheet,
                      char** output, uint32_t* outputLength);
};
