// What TASK and RTP do to a task of the main service: start, stop, pause,
// resume it or report its state, each by the task's current state; and the
// task list of TASK without a name.
//
// Each operation prints its messages with the task's display name and returns
// the command's result: 0 done; -3 refused (a group task, or the service says
// 9 or 112); -6 not possible in the task's state (decided here, or the service
// says 103); -404 the task's state changes could not be followed; -99 any
// other failure, or a wait that ended otherwise (printed only for a start
// that ended in Failed). state_task answers 401 not running, 402 running,
// 403 paused. A control call is made only after the task is watched, and the
// operation waits for the state it asked for (Ctrl+C ends the wait).
#pragma once

#include <cstdint>
#include <ostream>

#include "shell/task_statistics.h"
#include "tarsk/datastruct/task_info.h"

namespace shell {

class ExecutorBase;

// The entry of a task of the service's list (display name: DisplayName).
TaskEntry MakeTaskEntry(const Tarsk::TaskInfo& info);

std::int16_t start_task(ExecutorBase& executor, const TaskEntry& entry);
std::int16_t stop_task(ExecutorBase& executor, const TaskEntry& entry);
std::int16_t pause_task(ExecutorBase& executor, const TaskEntry& entry);
std::int16_t resume_task(ExecutorBase& executor, const TaskEntry& entry);
std::int16_t state_task(ExecutorBase& executor, const TaskEntry& entry);

// The width of the task list on descriptor `fd`: the terminal's columns
// between 80 and 180, or 80 when it is no terminal.
int TaskListWidth(int fd);

// The task list `width` columns wide: the legend, the heading, a line of
// hyphens and one line per task of the service (alias, category, state and
// name; a text longer than its column cut to fit, ending in "..."); nothing
// after the hyphens when the service gives no list. Returns 0.
std::int16_t print_task_list(ExecutorBase& executor, int width, std::wostream& os);

}  // namespace shell
