// Run-time type records of the reflective classes, the registry that finds them by name, the
// queue of start-up work and the table of creation functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "framework/bucket_table.h"
#include "framework/framework_string.h"
#include "framework/growable_array.h"
#include "framework/string_array.h"

namespace korvalume {

class Attribute;
class Object;
struct MethodDescriptor;

/// Class-level description of one attribute: its name, its numeric id and how to get the
/// attribute bound to an instance's member.
struct AttributeDescriptor {
  FrameworkString name;
  int32_t id = 0;
  std::function<Attribute*(Object&)> bind;
};

/// The run-time type record of one reflective class: one static instance per class, entered in
/// the registry under its name when it is constructed and removed when it is destroyed.
class Rtti {
 public:
  /// A name already registered is not entered again; the first record keeps it.
  Rtti(const char* name, const Rtti* parent);
  ~Rtti();
  Rtti(const Rtti&) = delete;
  Rtti& operator=(const Rtti&) = delete;

  const char* Name() const { return name_; }
  const Rtti* Parent() const { return parent_; }
  /// Further names under which the class's factory is registered.
  GrowableArray<const char*>& Aliases() { return aliases_; }
  const GrowableArray<const char*>& Aliases() const { return aliases_; }
  /// Declares an attribute of the class; the record owns it. Call before the first
  /// CompleteAttributeList.
  void AddDescriptor(std::unique_ptr<AttributeDescriptor> descriptor);
  const GrowableArray<AttributeDescriptor*>& Descriptors() const { return descriptors_; }
  /// The reflective methods the class itself declares, in registration order.
  GrowableArray<MethodDescriptor*>& Methods() { return methods_; }
  const GrowableArray<MethodDescriptor*>& Methods() const { return methods_; }
  /// The parent's complete list followed by the class's own descriptor names; built on the
  /// first request and kept.
  const StringArray& CompleteAttributeList() const;
  /// The first descriptor of that name in the class, then its parents; null when none has it.
  const AttributeDescriptor* FindDescriptor(const FrameworkString& name) const;
  /// True for this record and every record it derives from.
  bool IsA(const Rtti& other) const;

 private:
  const char* name_;
  const Rtti* parent_;
  GrowableArray<const char*> aliases_;
  GrowableArray<AttributeDescriptor*> descriptors_{1};
  std::vector<std::unique_ptr<AttributeDescriptor>> ownedDescriptors_;
  GrowableArray<MethodDescriptor*> methods_;
  mutable std::unique_ptr<StringArray> completeList_;
};

/// The record registered under the name. Null for an unknown name, which logs
/// "FindRtti: rtti <name> not found" (level 0) and one line "   <name> " (level 2) for every
/// registered name in the registry's order.
const Rtti* FindRtti(const FrameworkString& name);

/// The registry itself; null before the first record is constructed.
BucketTable<FrameworkString, const Rtti*>* RttiRegistry();

/// Start-up work of the reflective classes, run by priority (0 first) by RunInitializers.
using Initializer = void (*)();
inline constexpr int32_t kInitializerPriorities = 256;
inline constexpr int32_t kValueTypePriority = 0;
inline constexpr int32_t kClassPriority = 2;

/// Queues the function at the priority (clamped to 0..255). A function queued before, at any
/// priority, is not queued again; false then.
bool QueueInitializer(Initializer function, int32_t priority);
/// Runs every queued function not run yet: priority 0 first, each priority in queuing order.
void RunInitializers();

/// Creates a new instance of a reflective class; the caller holds no reference yet.
using ObjectCreator = Object* (*)();
/// Enters the class's creation function under its name and each of its aliases; a name that
/// is present keeps its first function.
void RegisterFactory(const Rtti& type, ObjectCreator create);
/// A new instance of the class registered under the name; null when the name is unknown.
Object* CreateObject(const FrameworkString& className);

}  // namespace korvalume
