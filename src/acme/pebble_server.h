// Test helper: Debian's pebble ACME test server, run as a child process on
// free loopback ports with a TLS certificate from a throw-away CA, told not
// to sleep between validations and to reject a fifth of all nonces (so that
// clients retry badNonce answers).
//
// Thread safety: a PebbleServer is started and stopped by one thread; its
// accessors may be read from any thread while it runs.
#pragma once

#include <sys/types.h>

#include <string>

#include "acme/test_util.h"

namespace tarnwick::acme::testing {

inline constexpr char kPebbleBinary[] = "/usr/bin/pebble";

class PebbleServer {
 public:
  // Whether the pebble binary is installed.
  static bool Installed();

  // Starts pebble, its HTTP-01 validation going to localhost:`http_port`,
  // and waits until its directory answers. Returns false (see log()) when
  // it does not come up.
  bool Start(int http_port);
  ~PebbleServer();

  std::string DirectoryUrl() const;
  // The PEM file that verifies pebble's own HTTPS listener.
  const std::string& ca_file() const { return ca_file_; }
  // The root that signs the certificates pebble issues, as PEM.
  std::string IssuingRootPem() const;
  // Pebble's output so far.
  std::string log() const;

 private:
  void Kill();

  TempDir dir_;
  std::string ca_file_;
  int acme_port_ = 0;
  int management_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarnwick::acme::testing
