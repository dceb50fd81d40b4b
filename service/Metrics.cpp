/*
 * Turns the schedule's records and the remembered runs into Prometheus text, and puts finished
 * text in a file. PrometheusText first gathers the task names from both inputs, then writes one
 * metric family after another over that same list, so a family's samples stay together under its
 * HELP and TYPE lines. Task names pass through PrometheusLabel and measured values through
 * PrometheusNumber. WriteMetricsFile stands apart: it takes text that is ready and swaps it in by
 * a rename. Nothing is kept between calls.
 */
#include "service/Metrics.h"
#include "platform/PathText.h"

#include "service/RunState.h"


#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>


namespace ombrel {
namespace {

using json = nlohmann::json;

std::string Number(double value) { return PrometheusNumber(value); }

// A missing key, a value of the wrong type and a non-object all give the fallback, so one bad
// field does not cost the whole text: "lastEnd": "x" read as a double with fallback 0 gives 0.
template <typename T>
T Get(const json& object, const char* key, T fallback) {
  if (!object.is_object() || !object.contains(key)) return fallback;
  try {
    return object.at(key).get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

// The pointers are not owned; the callers here pass string literals, which live as long as the
// program.
struct Family {
  const char* name;
  const char* type;
  const char* help;
};

}  // namespace

std::string PrometheusNumber(double value) {
  // NaN and the infinities are handled before to_chars, which would spell them "nan" and "inf"
  // instead of the format's "NaN", "+Inf" and "-Inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double needs at most 24 characters, so the buffer cannot run out and
  // the error code need not be read. to_chars ignores the locale and writes no end mark, hence the
  // string is built up to result.ptr.
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string PrometheusLabel(const std::string& value) {
  std::string out;
  for (char c : TaskNameText(value)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string PrometheusText(const json& records, const json& runs, const std::string& state, bool tickEnabled,
                           bool up) {
  std::string out;
  auto family = [&out](const Family& f) {
    out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
  };
  family({"ombrel_up", "gauge", "1 while the service answers."});
  out += up ? "ombrel_up 1\n" : "ombrel_up 0\n";
  family({"ombrel_service_state", "gauge", "1 for the service's current state."});
  // One sample per state name, with 1 for the match and 0 for the rest. The comparison uses the
  // spelling with the blank, only the label gets "_": "start pending" is shown as start_pending. A
  // state outside this list gives 0 everywhere.
  for (const char* name : {"running", "paused", "start pending", "stop pending", "stopped"}) {
    std::string label = name;
    std::replace(label.begin(), label.end(), ' ', '_');
    out += "ombrel_service_state{state=\"" + label + "\"} " + (state == name ? "1" : "0") + "\n";
  }
  family({"ombrel_scheduler_enabled", "gauge", "1 while the scheduler starts tasks (not paused)."});
  out += std::string("ombrel_scheduler_enabled ") + (tickEnabled ? "1" : "0") + "\n";

  // Every task of the schedule, and the task file's tasks left out of it (a bad key) that the
  // state knows.
  std::vector<std::string> tasks;
  // These three are keyed by task name and filled from the schedule only. A task known just from
  // `runs` has no entry in them, which is why the loops below ask contains first and write 0 for
  // it.
  json running = json::object();
  json scheduled = json::object();
  json nextDue = json::object();
  if (records.is_array()) {
    for (const json& r : records) {
      const std::string name = Get<std::string>(r, "TaskName", "");
      // Without a name there is no label to tell the samples apart, so the record is left out.
      if (name.empty()) continue;
      tasks.push_back(name);
      running[name] = Get<int>(r, "State", 0) != 0;
      scheduled[name] = Get<bool>(r, "Scheduled", false);
      nextDue[name] = Get<double>(r, "NextDue", 0);
    }
  }
  if (runs.is_object()) {
    for (const auto& [name, value] : runs.items()) {
      // A task already taken from the schedule is not added again, since that would repeat its
      // series with the same labels. The extra tasks follow the scheduled ones.
      if (std::find(tasks.begin(), tasks.end(), name) == tasks.end()) tasks.push_back(name);
    }
  }
  // Writes a family with the lines `line` makes for each task. A task that has no remembered run
  // gets an empty object, so its values fall back to 0 and its series is there from the start.
  auto each = [&](const Family& f, const std::function<std::string(const std::string&, const json&)>& line) {
    family(f);
    for (const std::string& task : tasks) {
      // contains comes first because operator[] on a const json object is undefined for an absent
      // key.
      const json r = runs.is_object() && runs.contains(task) ? runs[task] : json::object();
      out += line("task=\"" + PrometheusLabel(task) + "\"", r);
    }
  };
  // Builds one sample line: the name "m", the labels task="docs" and the number "1" give
  // m{task="docs"} 1.
  auto value = [](const char* name, const std::string& labels, const std::string& number) {
    return std::string(name) + "{" + labels + "} " + number + "\n";
  };
  family({"ombrel_task_running", "gauge", "1 while a run of the task is going."});
  for (const std::string& task : tasks) {
    const bool on = running.contains(task) && running[task].get<bool>();
    out += value("ombrel_task_running", "task=\"" + PrometheusLabel(task) + "\"", on ? "1" : "0");
  }
  family({"ombrel_task_scheduled", "gauge", "1 when the schedule starts the task (AutoBack with a day rule)."});
  for (const std::string& task : tasks) {
    const bool on = scheduled.contains(task) && scheduled[task].get<bool>();
    out += value("ombrel_task_scheduled", "task=\"" + PrometheusLabel(task) + "\"", on ? "1" : "0");
  }
  family({"ombrel_task_next_due_timestamp_seconds", "gauge",
          "When the schedule next starts the task (Unix time; 0: never)."});
  for (const std::string& task : tasks) {
    const double at = nextDue.contains(task) ? nextDue[task].get<double>() : 0;
    out += value("ombrel_task_next_due_timestamp_seconds", "task=\"" + PrometheusLabel(task) + "\"", Number(at));
  }
  each({"ombrel_task_last_complete_timestamp_seconds", "gauge",
        "When the task's last complete run ended (Unix time; 0: never)."},
       [&](const std::string& l, const json& r) {
         return value("ombrel_task_last_complete_timestamp_seconds", l, Number(Get<double>(r, "lastComplete", 0)));
       });
  each({"ombrel_task_last_complete_duration_seconds", "gauge", "How long the task's last complete run took."},
       [&](const std::string& l, const json& r) {
         return value("ombrel_task_last_complete_duration_seconds", l, Number(Get<double>(r, "lastCompleteSeconds", 0)));
       });
  each({"ombrel_task_last_archive_bytes", "gauge", "Bytes of the last complete run's archive, all volumes."},
       [&](const std::string& l, const json& r) {
         return value("ombrel_task_last_archive_bytes", l, Number(Get<double>(r, "lastArchiveBytes", 0)));
       });
  each({"ombrel_task_last_archive_files", "gauge", "Files in the last complete run's archive."},
       [&](const std::string& l, const json& r) {
         return value("ombrel_task_last_archive_files", l, Number(Get<double>(r, "lastArchiveFiles", 0)));
       });
  each({"ombrel_task_last_run_timestamp_seconds", "gauge", "When the task's last run ended, whatever its outcome."},
       [&](const std::string& l, const json& r) {
         return value("ombrel_task_last_run_timestamp_seconds", l, Number(Get<double>(r, "lastEnd", 0)));
       });
  // Three samples per task, told apart by the outcome label added after the task label. An outcome
  // that has not occurred yet is written as 0.
  each({"ombrel_task_runs_total", "counter", "Runs of the task that ended, by outcome."},
       [&](const std::string& l, const json& r) {
         return value("ombrel_task_runs_total", l + ",outcome=\"complete\"", Number(Get<double>(r, "runsComplete", 0))) +
                value("ombrel_task_runs_total", l + ",outcome=\"cancelled\"", Number(Get<double>(r, "runsCancelled", 0))) +
                value("ombrel_task_runs_total", l + ",outcome=\"failed\"", Number(Get<double>(r, "runsFailed", 0)));
       });
  each({"ombrel_task_missed_runs_total", "counter", "Due times that passed while the service was down, not made up."},
       [&](const std::string& l, const json& r) {
         return value("ombrel_task_missed_runs_total", l, Number(Get<double>(r, "missed", 0)));
       });
  each({"ombrel_task_caught_up_runs_total", "counter", "Due times made up late."},
       [&](const std::string& l, const json& r) {
         return value("ombrel_task_caught_up_runs_total", l, Number(Get<double>(r, "caughtUp", 0)));
       });
  return out;
}

platform::Status WriteMetricsFile(const std::string& path, const std::string& text) {
  std::random_device random;
  // The random number keeps two writers of the same path from sharing a temporary file. It lies in
  // the same folder so that the rename stays within one file system. The collector reads only
  // names ending in .prom, so it passes over this one.
  const std::string temp = path + ".tmp" + std::to_string(random());
  std::error_code ec;
  {
    std::ofstream out(platform::PathFromUtf8(temp), std::ios::binary | std::ios::trunc);
    out << text;
    // Brings a late write error, such as a full disk, into the stream's state before the test
    // below; the destructor would drop it silently.
    out.flush();
    if (!out) {
      std::filesystem::remove(platform::PathFromUtf8(temp), ec);
      return platform::Status::Error("cannot write " + temp);
    }
  }
  // The mode is set before the rename, so the file is already readable when it appears under its
  // final name.
  std::filesystem::permissions(platform::PathFromUtf8(temp),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                               ec);
  std::filesystem::rename(platform::PathFromUtf8(temp), platform::PathFromUtf8(path), ec);
  if (ec) {
    // A second error code, so that the message below still gives the reason of the failed rename
    // and not the result of the removal.
    std::error_code ignored;
    std::filesystem::remove(platform::PathFromUtf8(temp), ignored);
    return platform::Status::Error("cannot put " + path + " in place: " + ec.message());
  }
  return platform::Status::Ok();
}


}  // namespace ombrel
