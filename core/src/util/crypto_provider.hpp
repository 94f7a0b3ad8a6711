#pragma once
// The TLS cryptography provider of the program: OpenSSL 3's libssl and
// libcrypto, initialised once per process before any TLS configuration is
// built (gRPC channels, the login client, streaming and flat-file sessions).

namespace vantrel::util {

// Initialises libssl (algorithms, error strings) for the whole process,
// without OpenSSL's exit handler, so that its tables live as long as the
// process: exit() does not stop the threads that may still be in a login, a
// handshake or a channel's set-up. Only the process's first initialisation
// of OpenSSL decides that; one made before this call keeps its handler.
// Exactly one call in the process does the work and returns true, even when
// several threads race; every other call waits for it to finish and returns
// false. Never fails.
bool install_crypto_provider() noexcept;

}  // namespace vantrel::util
