// The faults of a partition run, drawn from a seed so that a failed run can
// be replayed with the same schedule.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

enum class FaultKind {
  kIsolateNode,      // one NATS node cut from every other host
  kIsolateInstance,  // one service instance cut from the three nodes
  kCutStore,         // one service instance cut from the MongoDB host
  kSplit,            // one node and one instance apart from the rest
  kKillInstance,     // SIGKILL, started again at the end
  kPauseInstance,    // SIGSTOP, SIGCONT at the end
  kKillNode,
  kPauseNode,
};
constexpr int kFaultKinds = 8;

struct Fault {
  FaultKind kind;
  int node = 0;      // 0..2, for the kinds that name a node
  int instance = 0;  // 0..2, for the kinds that name an instance
  std::chrono::milliseconds duration{0};
  std::chrono::milliseconds gap{0};  // healed time before it
};

// `count` faults: the first ones run through every kind once in an order the
// seed picks, the rest of any kind. Each lasts from 2 s to `ack_wait` + 3 s,
// after a healed gap of 1 to 3 s.
std::vector<Fault> DrawSchedule(uint64_t seed, int count, std::chrono::seconds ack_wait);

// "split node 2 + instance 1 for 4.2 s (after 1.5 s)"
std::string Describe(const Fault& f);
std::string Describe(const std::vector<Fault>& schedule);
