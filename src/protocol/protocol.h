// The JSON records of the signalling connection: the envelope every message
// travels in, the signal one peer sends another, the presence query and the
// ICE server entries announced on registration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvo::protocol {

// The exact bytes of a JSON value, written back unparsed ("" = absent).
using RawJSON = std::string;

struct ICEServer {
  std::vector<std::string> urls;  // written as null when empty
  std::string username;
  std::string credential;

  bool operator==(const ICEServer&) const = default;
};

struct Presence {
  std::vector<std::string> ids;     // asked about (client to server)
  std::vector<std::string> online;  // those online (server to client)

  bool operator==(const Presence&) const = default;
};

using SignalKind = std::string;

namespace kind {
inline constexpr const char* kRequest = "request";
inline constexpr const char* kAccept = "accept";
inline constexpr const char* kReject = "reject";
inline constexpr const char* kPakeA = "pake_a";
inline constexpr const char* kPakeB = "pake_b";
inline constexpr const char* kOffer = "offer";
inline constexpr const char* kAnswer = "answer";
inline constexpr const char* kCandidate = "candidate";
inline constexpr const char* kBye = "bye";
}  // namespace kind

struct Signal {
  SignalKind kind;
  std::string sdp;
  RawJSON candidate;  // the stack's candidate-init record, passed through unchanged
  std::string reason;
  std::string name;
  std::vector<uint8_t> pake_msg;  // Base64 on the wire
  std::vector<uint8_t> fp_mac;    // Base64 on the wire

  bool operator==(const Signal&) const = default;
};

struct Envelope {
  std::string type;
  std::string from;
  std::string to;
  std::string token;
  RawJSON payload;
  std::string error;

  // The payload as a list of ICE servers; empty when it does not decode.
  std::vector<ICEServer> AsICEServers() const;
  // The payload as a signal, or the decoder's error.
  base::Result<Signal> AsSignal() const;
  // The payload as a presence record; empty when it does not decode.
  Presence AsPresence() const;
  // The payload read as one JSON string; empty when it is not one.
  std::string Text() const;

  bool operator==(const Envelope&) const = default;
};

// JSON texts, keys in the record's order, empty fields omitted where the
// record says so.
std::string Encode(const Envelope& e);
std::string Encode(const Signal& s);
std::string Encode(const Presence& p);
std::string Encode(const ICEServer& s);
std::string Encode(const std::vector<ICEServer>& list);

base::Result<Envelope> DecodeEnvelope(std::string_view json);
base::Result<Signal> DecodeSignal(std::string_view json);
base::Result<Presence> DecodePresence(std::string_view json);
base::Result<std::vector<ICEServer>> DecodeICEServers(std::string_view json);

}  // namespace talvo::protocol
