// Test support: a process of another account that holds the abstract name of
// an endpoint, as any local account may while the endpoint's server is
// stopped (root only: the process takes the account). It accepts every
// connection and answers none, and tells the test each process that sent it
// anything; or it never accepts one, its backlog full with a connection of
// its own, so that a client that connects waits as long as it lets itself.
//
//   platform::testing::AbstractNameHolder holder(address, 65534);
//   ASSERT_TRUE(holder.holding());
//   ... the program under test runs ...
//   EXPECT_EQ(holder.Sent(), 0u);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::testing {

class AbstractNameHolder {
 public:
  enum class Mode {
    kAnswersNothing,  // takes every connection, answers none
    kTakesNothing,    // never takes one: its backlog is full with its own
  };
  // Holds the abstract `address` (an endpoint's, as rpc::AbstractAddress
  // gives it: its zero byte in front) as `uid`, with that uid as its group.
  AbstractNameHolder(const std::string& address, std::uint32_t uid, Mode mode = Mode::kAnswersNothing);
  // Ends the process.
  ~AbstractNameHolder();
  AbstractNameHolder(const AbstractNameHolder&) = delete;
  AbstractNameHolder& operator=(const AbstractNameHolder&) = delete;

  // Whether it listens on the name.
  bool holding() const { return holding_; }
  // How many connections of other processes than this one have sent it
  // anything so far, every byte sent before the call included: the call
  // connects and sends too, and waits until it is told of that connection,
  // which comes after the earlier ones. A holder that takes nothing tells
  // nothing: 0.
  std::size_t Sent();

 private:
  std::string address_;
  pid_t pid_ = -1;
  int taken_ = -1;  // read end: the pid of each connection taken
  bool holding_ = false;
  bool takes_ = true;
  std::size_t others_ = 0;
};

// A process of another account that binds many abstract names at once, as
// an account without rights may bind every name it can guess (root only):
// each listens, none is ever accepted. A name bound already is not held.
//
//   platform::testing::AbstractNamesHolder names(addresses, 65533);
//   ASSERT_EQ(names.held(), addresses.size());
class AbstractNamesHolder {
 public:
  // `addresses`: abstract addresses of endpoints, as rpc::AbstractAddress
  // gives them, held as `uid` with that uid as its group.
  AbstractNamesHolder(const std::vector<std::string>& addresses, std::uint32_t uid);
  // Ends the process, which lets the names go.
  ~AbstractNamesHolder();
  AbstractNamesHolder(const AbstractNamesHolder&) = delete;
  AbstractNamesHolder& operator=(const AbstractNamesHolder&) = delete;

  // How many of the names it holds.
  std::size_t held() const { return held_; }

 private:
  pid_t pid_ = -1;
  std::size_t held_ = 0;
};

// The `count` process ids the kernel gives next (from the last one given,
// wrapping at its largest), for a test that takes names made of them before
// the programs that would use them start.
std::vector<pid_t> NextPids(std::size_t count);

}  // namespace platform::testing
