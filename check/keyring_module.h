#pragma once

#include <cstddef>

// The calling convention between the program and its keyring module
// (tallyfen-keyring.so, which alone maps libsecret and GLib). Plain C types
// only, and no exception crosses it: each side has its own copy of the C++
// runtime's type information for our classes.

enum TKeyringOperation : int { koLookup = 1, koStore = 2, koForget = 3, koHas = 4 };

enum TKeyringStatus : int {
  // Done: the secret was found (koLookup, koHas), kept, or removed.
  ksDone = 0,
  // Nothing is kept under the key.
  ksNothing = 1,
  // No session bus, or no Secret Service on it; Message says why.
  ksNoService = 2,
  // The keyring is locked and may not be unlocked here.
  ksLocked = 3,
  // A person was asked to unlock it and did not.
  ksDeclined = 4,
  // Anything else; Message says what.
  ksFailed = 5,
};

struct TKeyringCall {
  TKeyringOperation Operation;
  // The key's attributes, in UTF-8.
  const char* Kind;
  const char* Server;
  const char* User;
  const char* Account;
  // Whether the service may show its own unlock prompt.
  int Interactive;
  // koStore: the item's label and the secret's bytes.
  const char* Label;
  const char* Secret;
  size_t SecretLength;
  // koLookup: handed the secret's bytes, which it copies; the module wipes
  // its own copy afterwards.
  void (*TakeSecret)(void* context, const char* bytes, size_t length);
  // What went wrong, one line of UTF-8 that holds no secret.
  void (*TakeMessage)(void* context, const char* text);
  void* Context;
};

using TKeyringFunction = int(TKeyringCall* call);
inline constexpr char kKeyringSymbol[] = "TallyfenKeyring";
inline constexpr char kKeyringModuleFile[] = "tallyfen-keyring.so";
