// Statistics: the tree, its process-wide root and the four commands over it.
#include "framework/statistics.h"

#include <string>
#include <utility>

#include "framework/console_command.h"
#include "framework/string_array.h"

namespace korvalume {
namespace {

// Keeps one process-wide tree of counters and serves it through four console commands. ListStat
// and GetStat reach a node through Walk; ResetStat and FreezeStat start at the root and recurse.
// The commands store no pointer into the tree but ask Root on each run, so the root may be set,
// replaced or deleted while they exist.
std::unique_ptr<StatisticsNode>& Root() {
  static std::unique_ptr<StatisticsNode> root;
  return root;
}

// Kept apart from the tree: FreezeStat records the state even without a root, and deleting the
// root does not clear it.
uint8_t& FreezeFlag() {
  static uint8_t flag = 0;
  return flag;
}

// The arguments from the first on name a child of the root, then a child of the node reached
// so far; null when a step is missing, which without a tree is the first one.
StatisticsNode* Walk(const StringArray& path, int32_t count) {
  StatisticsNode* node = Root().get();
  if (node == nullptr) return nullptr;
  // A count of 0 skips the loop and gives the root itself.
  for (int32_t i = 0; i < count && node != nullptr; ++i) node = node->Child(path[i]);
  return node;
}

class ListStat final : public ConsoleCommand {
 public:
  ListStat() : ConsoleCommand("ListStat", -1, "ListStat;[<parentN id>;...;<parent0 id>]") {}
  bool RunCommand(const StringArray& arguments, StringArray& reply) override {
    // Without arguments this lists the root's children. A missing node leaves the reply empty, and
    // the command still returns true.
    if (const StatisticsNode* node = Walk(arguments, arguments.Count())) {
      for (const auto& child : node->Children()) reply.Append(child->Id());
    }
    return true;
  }
};

class GetStat final : public ConsoleCommand {
 public:
  GetStat() : ConsoleCommand("GetStat", -1, "GetStat;[<parentN id>;...;<parent0 id>];<statistics id>") {}
  bool RunCommand(const StringArray& arguments, StringArray& reply) override {
    const StatisticsNode* node = Walk(arguments, arguments.Count());
    // A failed search is told in the reply text, not by the return value.
    reply.Append(node != nullptr ? node->Text() : FrameworkString("statistics not found"));
    return true;
  }
};

class ResetStat final : public ConsoleCommand {
 public:
  ResetStat() : ConsoleCommand("ResetStat", 0, "ResetStat") {}
  bool RunCommand(const StringArray& /*arguments*/, StringArray& /*reply*/) override {
    if (Root() != nullptr) Root()->Reset();
    return true;
  }
};

class FreezeStat final : public ConsoleCommand {
 public:
  FreezeStat() : ConsoleCommand("FreezeStat", 1, "FreezeStat") {}
  bool RunCommand(const StringArray& arguments, StringArray& /*reply*/) override {
    // Only the exact text "0" unfreezes, so "00" or "no" still freeze.
    const bool frozen = arguments.Count() == 0 || !arguments[0].Equals("0");
    FreezeFlag() = frozen ? 1 : 0;
    if (Root() != nullptr) Root()->Freeze(frozen);
    return true;
  }
};

struct StatisticsCommands {
  ListStat list;
  GetStat get;
  ResetStat reset;
  FreezeStat freeze;
};

}  // namespace

// A node "hits" with the counters 3 and 5 gives "hits 3 5"; without counters only the id remains.
FrameworkString StatisticsNode::Text() const {
  std::string text = id_.Str();
  for (int32_t counter : counters_) text += " " + std::to_string(counter);
  return FrameworkString(text);
}

// Reaches the nodes present now; AddChild does not pass the state on to a child added later.
void StatisticsNode::Freeze(bool frozen) {
  frozen_ = frozen;
  for (auto& child : children_) child->Freeze(frozen);
}

// The child must not be null, since the new last element is dereferenced at once.
StatisticsNode& StatisticsNode::AddChild(std::unique_ptr<StatisticsNode> child) {
  children_.push_back(std::move(child));
  return *children_.back();
}

// Searches direct children only, and with duplicate ids the one added first wins.
StatisticsNode* StatisticsNode::Child(const FrameworkString& id) const {
  for (const auto& child : children_) {
    if (child->Id().Equals(id)) return child.get();
  }
  return nullptr;
}

// Clears the counters of the whole subtree without looking at frozen_; the nodes themselves stay.
void StatisticsNode::Reset() {
  for (auto& child : children_) child->Reset();
  for (int32_t& counter : counters_) counter = 0;
}

StatisticsNode* StatisticsRoot() { return Root().get(); }

// The previous tree is destroyed here, so pointers taken earlier from StatisticsRoot or Child
// become invalid.
void SetStatisticsRoot(std::unique_ptr<StatisticsNode> root) { Root() = std::move(root); }

void DeleteStatisticsRoot() { Root().reset(); }

uint8_t StatisticsFreezeFlag() { return FreezeFlag(); }

// The shared pointer remembers the concrete type, so releasing it as void still runs the
// destructors of the four commands.
std::shared_ptr<void> CreateStatisticsCommands() { return std::make_shared<StatisticsCommands>(); }

}  // namespace korvalume
