// ConsoleCommand: registration in the process-wide table and execution by name.
#include "framework/console_command.h"

#include "framework/bucket_table.h"
#include "framework/log.h"

namespace korvalume {
namespace {

using CommandTable = BucketTable<FrameworkString, ConsoleCommand*>;

// Built on first use, which is the first command's construction, so a command with static
// storage is destroyed before the table it leaves.
CommandTable& Table() {
  static CommandTable table(128);
  return table;
}

}  // namespace

ConsoleCommand::ConsoleCommand(const FrameworkString& name, int32_t expectedArguments,
                               const FrameworkString& usage)
    : name_(name), expectedArguments_(expectedArguments), usage_(usage) {
  Table().Insert(name_, this);
}

ConsoleCommand::~ConsoleCommand() { Table().Remove(name_); }

bool ExecuteConsoleCommand(const FrameworkString& name, const StringArray& arguments, StringArray& reply) {
  ConsoleCommand* const* command = Table().Find(name);
  if (command == nullptr) {
    LogError("unknown console command: %s", name.Text());
    return false;
  }
  return (*command)->RunCommand(arguments, reply);
}

}  // namespace korvalume
