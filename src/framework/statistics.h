// Statistics: a tree of named counters and the four console commands that read, reset and
// freeze it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/framework_string.h"

namespace korvalume {

/// One named node of the statistics tree with its own counters and ordered children.
class StatisticsNode {
 public:
  explicit StatisticsNode(const FrameworkString& id) : id_(id) {}
  virtual ~StatisticsNode() = default;
  StatisticsNode(const StatisticsNode&) = delete;
  StatisticsNode& operator=(const StatisticsNode&) = delete;

  /// The node's description: its id, then a blank and each counter in decimal.
  virtual FrameworkString Text() const;
  /// Sets the frozen flag of this node and all below it.
  virtual void Freeze(bool frozen);

  const FrameworkString& Id() const { return id_; }
  bool Frozen() const { return frozen_; }
  /// Appends a child and returns it.
  StatisticsNode& AddChild(std::unique_ptr<StatisticsNode> child);
  /// The first child, in order, whose id equals `id`; nullptr when there is none.
  StatisticsNode* Child(const FrameworkString& id) const;
  const std::vector<std::unique_ptr<StatisticsNode>>& Children() const { return children_; }
  std::vector<int32_t>& Counters() { return counters_; }
  /// Children first, in order, then this node's own counters set to 0.
  void Reset();

 private:
  FrameworkString id_;
  std::vector<std::unique_ptr<StatisticsNode>> children_;
  std::vector<int32_t> counters_;
  bool frozen_ = false;
};

/// The process-wide root of the tree; null unless a program installs one.
StatisticsNode* StatisticsRoot();
/// Installs the root (replacing and deleting an earlier one).
void SetStatisticsRoot(std::unique_ptr<StatisticsNode> root);
/// Deletes the root, when there is one, and clears the pointer.
void DeleteStatisticsRoot();
/// The freeze flag "FreezeStat" stored last; 0 before the first.
uint8_t StatisticsFreezeFlag();

/// Creates "ListStat", "GetStat", "ResetStat" and "FreezeStat"; they stay registered as
/// long as the returned owner lives.
std::shared_ptr<void> CreateStatisticsCommands();

}  // namespace korvalume
