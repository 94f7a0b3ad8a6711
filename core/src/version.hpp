#pragma once
// Two versions, each spelled in one place.
//
// VANTREL_VERSION, the release's: a string literal the build passes from the
// CMake project's version (a public definition of vantrel_core, so that the
// module's __version__ and the suites read it too; pyproject.toml reads the
// same line). A store's file form changes with it.
//
// VANTREL_WIRE_VERSION, the one the services know this client by: in the
// gRPC user agent, every QueryInfo and the streaming login's build id. It is
// part of the protocol, and does not follow the release: a service that
// checks it, or sizes a login payload by it, sees the client it was built for.

#ifndef VANTREL_VERSION
#error "VANTREL_VERSION is not defined: vantrel_core passes it (the CMake project's version); compile through its targets"
#endif

#define VANTREL_WIRE_VERSION "0.5.0"
