#pragma once
// The TLS cryptography provider of the program: OpenSSL 3's libssl and
// libcrypto, initialised once per process before any TLS configuration is
// built (gRPC channels, the login client, streaming and flat-file sessions).
//
// Asio's OpenSSL set-up, a static of every program that includes Asio's TLS
// headers, unloads OpenSSL's configuration (CONF_modules_unload: the
// system's openssl.cnf, its cipher string among it) once its last user is
// destroyed, which exit() does with the statics, under a thread that may be
// building a TLS context from that configuration. The program holds one of
// its users for good, from its start, so that the configuration too lives as
// long as the process.

namespace vantrel::util {

// Initialises libssl (algorithms, error strings, the system's openssl.cnf)
// for the whole process, without OpenSSL's exit handler, so that its tables
// live as long as the process: exit() does not stop the threads that may
// still be in a login, a handshake or a channel's set-up. Only the process's
// first initialisation of OpenSSL decides that; one made before this call
// keeps its handler. libcrypto itself is initialised without the handler as
// the program loads the library, so that whichever OpenSSL call of the
// library comes first (a random draw, a pin's hash) finds it so.
// Exactly one call in the process does the work and returns true, even when
// several threads race; every other call waits for it to finish and returns
// false. Never fails.
bool install_crypto_provider() noexcept;

}  // namespace vantrel::util
