// The error type of the TWS API layer.
#pragma once

#include <expected>
#include <string>

namespace quorvane::core::tws {

enum class TwsErrorKind {
  connect,      // the socket could not be opened or the handshake failed
  connection,   // the connection is closed or broke (also: a malformed message from the gateway)
  gateway,      // the gateway answered the request with an error message (code holds its code)
  timeout,      // no answer within the time-out
  unsupported,  // the gateway's server version is too old for the request
  invalid,      // the request itself is invalid (for example a field with a NUL byte)
  ended,        // a subscription has delivered everything it will deliver
};

struct TwsError {
  TwsErrorKind kind = TwsErrorKind::connection;
  std::string message;
  int code = 0;  // the gateway's error code for kind gateway, or of the notice that ended a connect; else 0
  // The socket failed in a way that may go away by trying again: the gateway refused the
  // connection or did not answer in time, or the network was unreachable.
  bool transient = false;
};

template <class T>
using TwsResult = std::expected<T, TwsError>;

}  // namespace quorvane::core::tws
