#pragma once

#include <string>
#include <vector>

#include "tests/support/scripted_peer.h"

// Script pieces for running the tallyfen program against a scripted server.
namespace check_script {

inline std::vector<PeerStep> Then(std::vector<PeerStep> first, const std::vector<PeerStep>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// Greets, refuses CAPA, takes user "u" with `password`, and answers STAT
// with `count`.
inline std::vector<PeerStep> LoginAndStat(const std::string& password, int count) {
  return {script::Send("+OK ready\r\n"),
          script::ExpectLine("CAPA"),
          script::Send("-ERR\r\n"),
          script::ExpectLine("USER u"),
          script::Send("+OK\r\n"),
          script::ExpectLine("PASS " + password),
          script::Send("+OK\r\n"),
          script::ExpectLine("STAT"),
          script::Send("+OK " + std::to_string(count) + " 1000\r\n")};
}

}  // namespace check_script
