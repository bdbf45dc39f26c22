// A throw-away certificate authority and server certificate, made at run
// time for HTTPS/WSS tests and demos. Nothing here is a real secret: the keys
// live in memory (or files the caller chooses) for one run.
#pragma once

#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::centralsim {

struct TestCertificates {
  std::string ca_cert_pem;      // trust this in clients
  std::string server_cert_pem;  // the server's certificate, signed by the CA
  std::string server_key_pem;   // its private key
};

// Makes a CA and a server certificate valid for one day whose subject
// alternative names are the given host names and IP addresses.
Result<TestCertificates> MakeTestCertificates(const std::vector<std::string>& names);

}  // namespace palvenor::centralsim
