// sorvat-harness: the application's commands without a window, for tests and
// for making the page tests' fake bridge answers.
//
//   sorvat-harness [--data DIR] [--cache DIR] [--resources DIR] [--records DIR]
//                  [-- LAUNCH ARGS...]
//
// Standard input: one JSON object per line.
//   {"cmd": NAME, "args": {...}}      call a command and wait for its answer
//     "nowait": true                  ... or go on at once (answers come later)
//     "window": false                 ... as a page without a window of its own
//     "save": "FILE"                  ... write the answer's JSON to records/FILE
//   {"dialog": ["PATH", ...]}         the next file panel's answer ([] or null: cancelled)
//   {"wait": true}                    wait for every call still running
//   {"save_events": "FILE"}           write the events so far as a JSON array
// Standard output: one JSON object per line, in the order things happen:
//   {"n": N, "cmd": NAME, "ok": true|false, "answer": JSON}
//   {"event": NAME, "payload": JSON}
//   {"error": TEXT}                   a line the harness could not read
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/args.h"
#include "app/models/download_control.h"
#include "app/records/page_json.h"
#include "app/records/page_path.h"
#include "headless.h"
#include "sorvat_text.h"

using namespace sorvat::app;
using nlohmann::json;

namespace {

std::mutex out_lock;

void print_line(const std::string &line) {
  std::lock_guard guard(out_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool write_file(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
  HeadlessApp app;
  std::optional<fs::path> records;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "sorvat-harness: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--data") app.data_dir = fs::path(next());
    else if (arg == "--cache") app.cache_dir = fs::path(next());
    else if (arg == "--resources") app.resources = fs::path(next());
    else if (arg == "--records") records = fs::path(next());
    else if (arg == "--") {
      app.arguments.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "sorvat-harness: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  app.on_event = [](const RecordedEvent &e) {
    print_line("{\"event\":" + sorvat::text::json_quoted(e.name) + ",\"payload\":" + e.payload + "}");
  };

  std::vector<std::thread> waiters;
  std::string line;
  int n = 0;
  auto save = [&](const std::string &name, const std::string &text) {
    if (!records) {
      print_line("{\"error\":" + sorvat::text::json_quoted("no --records folder to save " + name + " in") + "}");
      return;
    }
    if (!write_file(*records / path_from_page(name), text)) {
      print_line("{\"error\":" + sorvat::text::json_quoted("could not write " + name) + "}");
    }
  };
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json request;
    try {
      request = parse_call_json(line);
    } catch (const std::exception &e) {
      print_line("{\"error\":" + sorvat::text::json_quoted(std::string("not JSON: ") + e.what()) + "}");
      continue;
    }
    if (!request.is_object()) {
      print_line("{\"error\":\"not an object\"}");
      continue;
    }
    if (request.contains("dialog")) {
      DialogAnswer answer;
      if (request["dialog"].is_array()) {
        for (const auto &p : request["dialog"]) {
          if (p.is_string()) answer.push_back(path_from_page(p.get<std::string>()));
        }
      }
      app.script_dialog(std::move(answer));
      continue;
    }
    if (request.contains("save_events") && request["save_events"].is_string()) {
      std::string list = "[";
      bool first = true;
      for (const auto &e : app.events()) {
        if (!first) list += ',';
        first = false;
        list += "{\"event\":" + sorvat::text::json_quoted(e.name) + ",\"payload\":" + e.payload + "}";
      }
      save(request["save_events"].get<std::string>(), list + "]");
      continue;
    }
    if (request.contains("wait") && !request.contains("cmd")) {
      for (auto &t : waiters) t.join();
      waiters.clear();
      app.runtime().wait_idle();
      continue;
    }
    if (!request.contains("cmd") || !request["cmd"].is_string()) {
      print_line("{\"error\":\"a line needs cmd, dialog, wait or save_events\"}");
      continue;
    }
    // Everything the harness itself reads is taken before the call is moved out.
    bool from_window = !(request.contains("window") && request["window"] == false);
    const bool nowait = request.contains("nowait") && request["nowait"] == true;
    std::optional<std::string> save_as;
    if (request.contains("save") && request["save"].is_string()) save_as = request["save"].get<std::string>();
    // The call itself is read as the window's bridge reads it.
    CallRequest call = std::get<CallRequest>(call_request_of(std::move(request)));
    std::string name = call.name;
    int number = ++n;
    auto future = app.call_async(name, std::move(call.args), from_window);
    auto report = [&, number, name, save_as, future] {
      CallResult result = future.get();
      print_line("{\"n\":" + std::to_string(number) + ",\"cmd\":" + sorvat::text::json_quoted(name) +
                 ",\"ok\":" + (result.ok ? "true" : "false") + ",\"answer\":" + result.json + "}");
      if (save_as) save(*save_as, result.json);
    };
    if (nowait) waiters.emplace_back(report);
    else report();
  }
  for (auto &t : waiters) t.join();
  end_tasks(app);
  return 0;
}
