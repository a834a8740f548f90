// ConsoleCommand: named commands in one process-wide table, run by name with text arguments.
#pragma once

#include <cstdint>

#include "framework/framework_string.h"
#include "framework/string_array.h"

namespace korvalume {

/// A command that registers itself under its name while it lives. The table does not own
/// it; a name already taken leaves the newer command unreachable by name.
class ConsoleCommand {
 public:
  /// `expectedArguments` is -1 for any number; it is kept for the usage text, not checked.
  ConsoleCommand(const FrameworkString& name, int32_t expectedArguments, const FrameworkString& usage);
  /// Removes the table entry under this command's name, whichever command it leads to.
  virtual ~ConsoleCommand();
  ConsoleCommand(const ConsoleCommand&) = delete;
  ConsoleCommand& operator=(const ConsoleCommand&) = delete;

  /// Runs the command; the reply is only appended to. False when the command failed.
  virtual bool RunCommand(const StringArray& arguments, StringArray& reply) = 0;

  const FrameworkString& Name() const { return name_; }
  int32_t ExpectedArguments() const { return expectedArguments_; }
  const FrameworkString& Usage() const { return usage_; }

 private:
  FrameworkString name_;
  int32_t expectedArguments_;
  FrameworkString usage_;
};

/// Runs the command registered under the name; false (and "unknown console command: <name>"
/// logged at level 0) when there is none. The reply is only appended to.
bool ExecuteConsoleCommand(const FrameworkString& name, const StringArray& arguments, StringArray& reply);

}  // namespace korvalume
