#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;

// One step of a scripted peer's part of a conversation.
struct PeerStep {
  enum Kind { kSend, kExpectLine, kExpectBytes, kPause, kDrain, kClose, kReset, kStartTls };
  Kind kind;
  std::string bytes;                   // what to send, or what is expected; kStartTls: the certificate file
  std::vector<size_t> pieces;          // kSend: sizes of the pieces sent one by one
  std::chrono::milliseconds pause{0};  // kSend: pause between pieces; kPause: how long
  std::string keyFile;                 // kStartTls: the private key file
  int maxTlsVersion = 0;               // kStartTls: the newest version to speak (0: any)
};

// The steps a script is written with, one call per step:
//   ScriptedPeer peer({script::Send("+OK hello\r\n"), script::ExpectLine("STAT"),
//                      script::Send("+OK 2 320\r\n"), script::Close()});
namespace script {
// Sends the bytes in one call.
PeerStep Send(std::string bytes);
// Sends the bytes in pieces of the given sizes (the last piece takes what
// remains), pausing between them so that each one tends to arrive on its own.
PeerStep SendInPieces(std::string bytes, std::vector<size_t> pieceSizes,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(20));
// Reads the next line from the client (up to LF) and checks that, without its
// CR LF or LF, it equals `line`.
PeerStep ExpectLine(std::string line);
// Reads exactly as many bytes as `bytes` holds and checks that they are equal.
PeerStep ExpectBytes(std::string bytes);
PeerStep Pause(std::chrono::milliseconds duration);
// Reads (and records) everything until the client closes its side.
PeerStep Drain();
// Closes the connection in order: the client's next receive returns 0, and
// what it sends afterwards is refused (a later send of the client fails).
PeerStep Close();
// Aborts the connection: the client sees a reset.
PeerStep Reset();
// Makes the server side of a TLS handshake (TLS 1.2 or later) with the
// certificate and key of the PEM files; every later step runs inside TLS
// (Close then sends TLS's close_notify first). A failed handshake is a
// problem and ends the script. Bytes sent to the peer ahead of the handshake
// stay recorded in Received; after it, Received records plaintext. A
// `maxVersion` such as TLS1_2_VERSION keeps the handshake at that version.
PeerStep StartTls(std::string certificateFile, std::string keyFile, int maxVersion = 0);
}  // namespace script

// A peer on a free 127.0.0.1 port that accepts one connection in a thread
// and plays its script. Everything the client sends is recorded byte for byte.
// When the script ends without closing, the peer keeps reading until the client
// closes. A deadline stops a peer whose client never comes or never closes.
// The destructor waits for the script to end, so declare the peer before the
// client it serves (the client then closes first).
class ScriptedPeer {
 public:
  // With `ipv6` it listens on ::1 instead of 127.0.0.1.
  explicit ScriptedPeer(std::vector<PeerStep> script,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20), bool ipv6 = false);
  // For a script that holds the peer's own port (a client may send it back):
  // `makeScript` is given the port before the peer starts.
  explicit ScriptedPeer(const std::function<std::vector<PeerStep>(int port)>& makeScript,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20));
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  static std::string Host() { return "127.0.0.1"; }
  int Port() const { return FPort; }

  // Waits until the script has run and the connection is closed; idempotent.
  void Finish();
  // After Finish: every byte the client sent, in order.
  const std::string& Received();
  // After Finish: what went differently from the script, one line each; empty
  // when the script ran as written.
  std::string Problems();

  // A loopback port on which nothing listens (it was free a moment ago).
  static int UnusedPort();

 private:
  void Run();
  bool WaitReadable(int fd);
  bool ReadMore(int fd, std::string& pending);
  bool SendAll(int fd, const std::string& bytes);
  bool StartTls(int fd, const PeerStep& step, const std::string& pending);
  void EndTls();
  void Note(const std::string& problem);

  std::vector<PeerStep> FScript;
  std::chrono::steady_clock::time_point FDeadline;
  int FListener = -1;
  int FPort = 0;
  std::string FReceived;
  std::vector<std::string> FProblems;
  std::thread FThread;
  ssl_st* FTls = nullptr;  // the TLS session after kStartTls
};
