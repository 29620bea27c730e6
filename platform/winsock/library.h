#pragma once

// Loading the socket library by name and looking up its entries by name, as
// the platform's dynamic-library loader does.

#include <string>
#include <vector>

namespace winsock {

inline constexpr const char* WinsockLibraryName = "wsock32.dll";

struct TLibrary;
using HMODULE = TLibrary*;

// Gives a handle for a library the platform offers (the name compared without
// regard to case), or null when it cannot be loaded.
HMODULE LoadLibrary(const char* name);
// The entry called `name`, or null when the library lacks it. The caller casts
// it to the entry's type from winsock.h.
void* GetProcAddress(HMODULE library, const char* name);
// Releases a handle given by LoadLibrary; gives false for a null handle.
bool FreeLibrary(HMODULE library);

// Fault injection for tests: while set, LoadLibrary of the socket library
// gives null, and WSAStartup answers with the given non-zero code (0 turns it
// off).
void SetLibraryLoadFailsForTesting(bool fails);
void SetStartupFailsForTesting(int errorCode);
// Resolver seam for tests: while set for `name`, getaddrinfo answers that name
// with these numeric addresses, in this order, without asking the system. An
// empty list forgets the name.
void SetHostAddressesForTesting(const std::string& name, const std::vector<std::string>& addresses);

// How many loads of the socket library are not yet freed, and how many
// WSAStartup calls are not yet matched by WSACleanup (for tests of the stack's
// start and stop).
int LoadedLibraryCount();
int StartupCount();

}  // namespace winsock
