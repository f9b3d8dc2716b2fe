// The run-time switches of the logging front end that the console `log`
// command drives.
#pragma once

namespace zelbo::tolm::common::console {

void SetLogEnabled(bool enabled);
bool LogEnabled();
// Levels: 0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 fatal.
void SetLogLevel(int level);
int GetLogLevel();

}  // namespace zelbo::tolm::common::console
