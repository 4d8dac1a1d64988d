// This computer's identity, which the remote-access tunnel, the links to team
// servers and function runs send to their peers: a stable id kept in the
// data folder and the computer's name. Thread-safe.
#pragma once

#include <string>

namespace pelmar::tunnel {

struct Machine {
  std::string id;    // 24 lower-case hexadecimal digits
  std::string name;  // ComputerName()
};

// The identity for a data folder, cached for the process: the id is the
// trimmed text of <dataDir>/machine-id, or, when that is missing or blank, 12
// random bytes in hexadecimal written there (digits and a line feed, mode
// 0600, replacing the file in one step). A failed write is ignored: the id
// then lasts for this process only. Every caller with the same folder gets
// the record the first caller made.
Machine MachineOf(const std::string& dataDir);

// The computer's host name as NameOfHost gives it; empty when it cannot be
// read.
std::string ComputerName();
// A host name without one trailing ".local" (exactly so, lower case).
std::string NameOfHost(std::string host);

}  // namespace pelmar::tunnel
