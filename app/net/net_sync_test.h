// NetSyncTest: the connection test of the command word "test". It opens a
// private session (no keeper, its own identity and keys, the process
// configuration left untouched), sends one time-sync request and waits up
// to 3 s for the answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/agent/config/config.h"

namespace vondle::net {

struct NetSyncTestOptions {
  // The record the private copy starts from; nullptr: the process source.
  agentconfig::ConfigSource* source = nullptr;
  // How long the master cipher and the answer are waited for.
  double cipher_wait_seconds = 30;
  int64_t answer_wait_ms = 3000;
};

// `address`: the -vondleip text ("/"-separated addresses, empty pieces
// dropped; empty keeps the configured list). `access_key`: the -license
// text, which replaces the configured access key for the test when not
// empty. Returns "" on success, else the text of the fatal line:
// "connection to <address> 6600 failed", "sending data to <address> 6600
// failed", "Received no response", or the fault.
std::string NetSyncTest(std::string_view address, std::string_view access_key,
                        const NetSyncTestOptions& options = {});

// The command word: runs NetSyncTest and on failure writes the fatal line
// (date and time, the message) to standard error and exits with status 1.
void RunNetSyncTest(std::string_view address, std::string_view access_key);

}  // namespace vondle::net
