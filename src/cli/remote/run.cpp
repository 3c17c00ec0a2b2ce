// `quorvane remote`: parse, read secrets given as "-" from standard input,
// dispatch to the subcommand.
#include <csignal>
#include <iostream>
#include <string>
#include <type_traits>

#include "cli/client_handlers.h"
#include "cli/remote_args.h"
#include "cli/remote/select.h"
#include "lib/process_flags.h"

namespace quorvane::cli {

namespace {

// A secret option whose value is exactly this reads one line of stdin, so
// the secret never shows in the process list or the shell history.
constexpr std::string_view kFromStdin = "-";

extern "C" void on_interrupt(int) { lib::shutdown_requested().store(true); }

// SIGINT and SIGTERM end waits in this client process the way they end the
// daemon: through the shutdown flag.
void install_interrupt_flag() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGINT, &sa, nullptr);
  (void)sigaction(SIGTERM, &sa, nullptr);
}

void read_secret_line(std::optional<std::string>& value) {
  if (!value || *value != kFromStdin) return;
  std::string line;
  if (!std::getline(std::cin, line)) line.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *value = std::move(line);
}


}  // namespace

int remote::run(Args args) {
  install_interrupt_flag();
  auto parsed = RemoteCli::parse_words(std::vector<std::string>(args.begin(), args.end()));
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  auto& cmd = std::get<RemoteCli>(parsed).command;
  return std::visit(
      [](auto& c) -> int {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, remote_cmd::List>) {
          return remote::cmd_list();
        } else if constexpr (std::is_same_v<T, remote_cmd::MyToken>) {
          return remote::cmd_my_token();
        } else if constexpr (std::is_same_v<T, remote_cmd::Add>) {
          read_secret_line(c.args.token);
          read_secret_line(c.args.relay_token);
          read_secret_line(c.args.cf_secret);
          return remote::cmd_add(c.args);
        } else if constexpr (std::is_same_v<T, remote_cmd::Remove>) {
          return remote::cmd_remove(c.endpoint);
        } else if constexpr (std::is_same_v<T, remote_cmd::Test>) {
          return remote::run_test_or_watch(c.endpoint, false);
        } else if constexpr (std::is_same_v<T, remote_cmd::Watch>) {
          return remote::run_test_or_watch(c.endpoint, true);
        } else if constexpr (std::is_same_v<T, remote_cmd::Attach>) {
          return remote::cmd_attach(c.endpoint, c.tab);
        } else if constexpr (std::is_same_v<T, remote_cmd::Put>) {
          return remote::cmd_put(c.args);
        } else if constexpr (std::is_same_v<T, remote_cmd::Get>) {
          return remote::cmd_get(c.args);
        } else if constexpr (std::is_same_v<T, remote_cmd::PinCert>) {
          return remote::cmd_pin_cert(c.url);
        } else {
          return remote::cmd_re_pin(c.endpoint);
        }
      },
      cmd.value);
}

}  // namespace quorvane::cli
