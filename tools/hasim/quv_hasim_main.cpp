// quvhasim: plays the HA server for one agent from the command line.
// Waits for the agent's handshake, sends each request file in turn and prints
// the handshake and every reply. Exit status: 0 all replies received, 1 a
// failure (no agent, no reply, unreadable file), 2 bad usage.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "quv_hasim_request.h"
#include "quv_hasim_server.h"

namespace {

// Set only by the signal handler, and read by the wait loops and the request loop between steps.
std::atomic<bool> g_interrupted{false};

void OnSignal(int) { g_interrupted = true; }

void Usage() {
  std::cerr << "usage: quvhasim --listen ADDRESS:PORT [--key FILE] --request FILE.json ...\n"
               "                [--type N] [--seq N] [--wait SECONDS] [--timeout SECONDS]\n"
               "  --listen   address to listen on: 127.0.0.1:9000 or [::1]:9000 (port 0: any)\n"
               "  --key      key file of the link; the agent must then authenticate\n"
               "  --request  JSON request to send (repeat for several, sent in order)\n"
               "  --type     message type of the requests (default 2, control)\n"
               "  --seq      sequence number of the first request (default 1)\n"
               "  --wait     seconds to wait for the agent's handshake (default 300)\n"
               "  --timeout  seconds to wait for each reply (default 120)\n";
}

bool SplitListen(const std::string& text, std::string* address, uint16_t* port) {
  std::string host;
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  char* end = nullptr;
  long value = std::strtol(port_text.c_str(), &end, 10);
  // An empty host, an empty or non-numeric port, or a port above 65535 is rejected.
  if (host.empty() || port_text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
  *address = host;
  *port = static_cast<uint16_t>(value);
  return true;
}

// errno is cleared first so that an ERANGE overflow from strtoll can be told apart; end == text
// catches an empty string. The bounds are inclusive.
bool ParseNumber(const char* text, long long low, long long high, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// A usage error names the argument at fault before the usage text.
int UsageError(const std::string& message) {
  std::cerr << "quvhasim: " << message << "\n";
  Usage();
  return 2;
}

bool ReadRequest(const std::string& path, std::string* text) {
  std::string error;
  if (!quv::QuvHaSimLoadRequest(path, text, &error)) {
    std::cerr << "quvhasim: " << error << "\n";
    return false;
  }
  return true;
}

// Waits in short steps so that Ctrl-C ends the program promptly.
template <typename Fn>
bool WaitInterruptibly(long long seconds, Fn try_once) {
  // Each step waits at most 250 ms, so the limit is counted in steps: 300 seconds gives 1200
  // tries, and the flag is checked before each one.
  for (long long waited = 0; waited < seconds * 4 && !g_interrupted; ++waited) {
    if (try_once(std::chrono::milliseconds(250))) return true;
  }
  return false;
}

}  // namespace

// Every option takes exactly one value. A repeated --listen or --key keeps the last one, and
// repeated --request options are kept in order.
int main(int argc, char** argv) {
  quv::QuvHaSimConfig config;
  std::vector<std::string> requests;
  bool have_listen = false;
  long long msg_type = quv::kQuvHaSimMsgControl;
  long long seq = 1;
  long long wait_seconds = 300;
  long long timeout_seconds = 120;
  // The numeric options with their ranges, for the checks and the error texts.
  struct NumberOption {
    const char* name;
    long long low;
    long long high;
    long long* value;
  } const numbers[] = {
      {"--type", 0, 0x7FFFFFFF, &msg_type},
      {"--seq", 0, 0x7FFFFFFFFFFFFFFF, &seq},
      {"--wait", 1, 86400, &wait_seconds},
      {"--timeout", 1, 86400, &timeout_seconds},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    }
    const NumberOption* number = nullptr;
    // Finds the entry whose name matches; number stays null for the non-numeric options.
    for (const NumberOption& option : numbers) {
      if (arg == option.name) number = &option;
    }
    if (number == nullptr && arg != "--listen" && arg != "--key" && arg != "--request") {
      return UsageError("unknown argument \"" + arg + "\"");
    }
    // A flag given as the last argument has no value and is a usage error.
    if (i + 1 >= argc) return UsageError(arg + " needs a value");
    const char* value = argv[++i];
    if (number != nullptr) {
      if (!ParseNumber(value, number->low, number->high, number->value)) {
        return UsageError("bad value for " + arg + ": \"" + value + "\" (a whole number from " +
                          std::to_string(number->low) + " to " + std::to_string(number->high) + ")");
      }
    } else if (arg == "--listen") {
      have_listen = SplitListen(value, &config.listen_address, &config.port);
      if (!have_listen) {
        return UsageError("bad value for --listen: \"" + std::string(value) +
                          "\" (ADDRESS:PORT, for example 127.0.0.1:9000 or [::1]:9000)");
      }
    } else if (arg == "--key") {
      config.key_file = value;
    } else {
      requests.push_back(value);
    }
  }
  if (!have_listen) return UsageError("--listen is missing");
  if (requests.empty()) return UsageError("--request is missing (at least one request file)");
  // Every request file is read and checked before the server starts, so a bad file exits with 1
  // before any agent can connect.
  std::vector<std::string> texts(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!ReadRequest(requests[i], &texts[i])) return 1;
  }

  // The handler only sets the flag; the program exits through the loops that check it.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  quv::QuvHaSimServer server(config);
  if (!server.Start()) {
    std::cerr << "quvhasim: " << server.LastError() << "\n";
    return 1;
  }
  // Port() reports the port actually bound, which matters when --listen asked for port 0.
  std::cout << "listening on " << config.listen_address << " port " << server.Port()
            << (config.key_file.empty() ? "" : " (authentication on)") << std::endl;

  quv::QuvHaSimPacket handshake;
  // The handshake found is the first one recorded from any agent.
  if (!WaitInterruptibly(wait_seconds, [&](std::chrono::milliseconds step) {
        return server.WaitForHandshake(step, &handshake);
      })) {
    std::cerr << "quvhasim: no handshake from an agent" << std::endl;
    return 1;
  }
  std::cout << "handshake from " << handshake.header.uuid << " (link " << handshake.link_id
            << "):\n" << handshake.Text() << std::endl;

  int status = 0;
  for (size_t i = 0; i < texts.size() && !g_interrupted; ++i) {
    // Sequences count up from --seq: with --seq 5 and three files they are 5, 6 and 7.
    uint64_t this_seq = static_cast<uint64_t>(seq) + i;
    quv::QuvHaSimSendOptions options;
    // --type is limited to 0..0x7FFFFFFF, so the narrowing cast keeps its value.
    options.msg_type = static_cast<int32_t>(msg_type);
    if (!server.SendRequest(texts[i], this_seq, options)) {
      std::cerr << "quvhasim: cannot send " << requests[i] << ": " << server.LastError() << std::endl;
      status = 1;
      // The first failed send or missing reply ends the run; later requests are not sent.
      break;
    }
    std::cout << "sent " << requests[i] << " as sequence " << this_seq << std::endl;
    quv::QuvHaSimPacket reply;
    if (!WaitInterruptibly(timeout_seconds, [&](std::chrono::milliseconds step) {
          return server.WaitForAck(this_seq, step, &reply);
        })) {
      std::cerr << "quvhasim: no reply to sequence " << this_seq << std::endl;
      status = 1;
      break;
    }
    std::cout << "reply to sequence " << this_seq << ":\n" << reply.Text() << std::endl;
  }
  server.Stop();
  // An interrupt gives status 1 even when every reply arrived.
  return g_interrupted ? 1 : status;
}
