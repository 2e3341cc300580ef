// The fault vocabulary of the simulator: what a fault does to a reply, the
// random rates, and the one parser of the names both tools accept
// (tavro-sim --faults, tavro --sim-faults and --sim-script).
//
// Rates:  "no-reply=0.1,bad-lrc=0.05,seed=7" -- KIND=RATE, each rate 0 to 1,
//         together at most 1; seed=N seeds the draws.
// Script: "bad-lrc,no-reply,ok,truncate:3,nack:0x15,delay:200" -- one fault
//         per received telegram, in order, with an optional parameter.
// "drop" and "badlrc" are short names for no-reply and bad-lrc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::sim {

enum class FaultKind {
  kNone,            // answer normally
  kNoReply,         // say nothing
  kTruncate,        // send only the first `param` bytes of the reply
  kBadLrc,          // reply with a wrong block check
  kBadLength,       // response telegram announcing a wrong data length (right block check)
  kGarbage,         // send `param` garbage bytes (default 3) before the reply
  kDouble,          // send the reply twice
  kDelay,           // wait `param` ms before the first byte, `gap_ms` between bytes
  kNackPermission,  // answer a write request with the byte `param` (default 0x15)
  kNackConfirm,     // answer a data telegram with the byte `param` (default 0x15); nothing stored
  kCorruptByte,     // flip bits in reply byte `param` (default: the last data byte)
  kLate,            // hold the reply back until the next telegram arrives, and send it just before
                    // answering that one: late by exactly one exchange, however the threads run
};

struct Fault {
  FaultKind kind = FaultKind::kNone;
  int param = -1;  // -1: the kind's default
  int gap_ms = 0;  // kDelay: gap between reply bytes
};

// Random fault rates for the command line and the soak: each received telegram
// draws at most one fault; rates are probabilities in [0, 1].
struct FaultRates {
  double no_reply = 0, truncate = 0, bad_lrc = 0, bad_length = 0, garbage = 0, twice = 0, delay = 0, nack = 0,
         corrupt = 0;
  uint32_t seed = 1;
  int delay_ms = 100;  // the wait a drawn delay fault puts before the reply
};

// Sets the rates (and the seed) that `text` names in `rates`, leaving the
// others as they are. False with `error` (one line, without the option's
// name) for an unknown name, a rate outside 0..1, rates adding up to more
// than 1, or a bad seed. `seed_given` tells whether `text` set the seed.
bool ParseFaultRates(std::string_view text, FaultRates& rates, bool& seed_given, std::string& error);

// The rates in use as the parser takes them, with the listed names and the
// seed: "no-reply=0.05,bad-lrc=0.02,seed=7"; empty when no rate is set.
std::string FaultRatesText(const FaultRates& rates);

// The faults of a script, in order. False with `error` for an unknown name
// or a parameter that is no number.
bool ParseFaultScript(std::string_view text, std::vector<Fault>& script, std::string& error);

}  // namespace tavro::sim
