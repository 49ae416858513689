// A throwaway certificate authority and a server certificate for 127.0.0.1 signed by it, plus a
// second authority that signed nothing (for "not trusted"), made with the openssl command.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::test {

struct TestCa {
    // Owns the generated files. The paths below point into this directory, so they are usable only
    // while this object lives.
    TempDir dir;
    std::filesystem::path ca_cert, other_ca_cert, server_key, server_cert;

    TestCa() {
        // With set -e, a failing openssl call ends the script with a non-zero status instead of
        // carrying on without its output.
        const std::string script = R"(set -e
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj "/CN=Quorvane Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl req -x509 $ec -keyout other.key -out other.pem -days 2 -subj "/CN=Someone Else CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl req $ec -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf
)";
        // The script uses relative names, so the cd puts its files into dir. run_process blocks
        // until the shell ends, so they are complete before the paths are set.
        auto made = run_process({"/bin/sh", "-c", "cd '" + dir.path().string() + "' && " + script});
        // Throwing here still removes the directory, because dir is already a fully constructed
        // member.
        if (made.status != 0) throw std::runtime_error("openssl failed: " + made.err);
        ca_cert = dir.path() / "ca.pem";
        other_ca_cert = dir.path() / "other.pem";
        server_key = dir.path() / "server.key";
        server_cert = dir.path() / "server.pem";
    }
};

}  // namespace quorvane::test
