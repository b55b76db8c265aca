// The QUIC client's helper that needs the operating system's address parser.
#pragma once

namespace zv {

// Whether host is an IPv4 or IPv6 address literal rather than a name (literals are never sent as
// the TLS server name).
bool RTQuicIsAddressLiteral(const char* host);

} // namespace zv
