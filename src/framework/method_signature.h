// Method signatures of the reflective classes, the table of value types they use, and the
// registration of reflective methods.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "framework/framework_string.h"
#include "framework/growable_array.h"
#include "framework/rtti.h"
#include "framework/string_array.h"

namespace korvalume {

/// How a value of a type crosses a reflective call.
enum class ValueClass : int32_t { None = 0, Integer = 1, Real = 2, Reference = 3 };

/// One value type.
struct TypeEntry {
  int32_t index = 0;
  FrameworkString name;
  /// Size of a value in 32-bit words.
  int32_t words = 0;
  ValueClass valueClass = ValueClass::None;
  /// Further names of the same type.
  StringArray aliases;
  /// The attribute class that holds a value of the type; null for void.
  const Rtti* attributeClass = nullptr;
};

/// A type as a signature names it: the entry, and which of its aliases (-1: its own name).
struct TypeRef {
  int32_t entry = -1;
  int32_t alias = -1;
  friend bool operator==(const TypeRef&, const TypeRef&) = default;
};

/// The table of value types: void, bool, int, float, double, String and Wm3.Object, with every
/// registered class name as an alias of Wm3.Object. Empty until BuildTypeTable has run.
const GrowableArray<TypeEntry>& TypeTable();
/// Builds the table (again, from scratch); queued at the value-type priority.
void BuildTypeTable();
/// The first entry whose name, then whose aliases in order, equal the name exactly.
std::optional<TypeRef> LookUpType(const FrameworkString& name);

struct MethodArgument {
  TypeRef type;
  FrameworkString name;
};

/// A parsed signature such as "void set(int i)".
struct MethodSignature {
  FrameworkString name;
  TypeRef returnType;
  GrowableArray<MethodArgument> arguments;
};

/// Parses a signature into `signature`, keeping what was parsed up to a failure. Unknown types
/// and arguments that are not "type name" are logged at level 0 ("Return type %s unknown",
/// "Could not parse argument '%s'", "Argument type '%s' unknown"); false on any failure.
bool ParseSignature(const FrameworkString& text, MethodSignature& signature);

/// A plain function behind a reflective method; a non-static one takes the target first.
using MethodFunction = void (*)();

struct MethodDescriptor {
  /// Methods registered before this one, program-wide.
  int32_t number = 0;
  MethodFunction function = nullptr;
  bool isStatic = false;
  std::unique_ptr<MethodSignature> signature;
};

/// Registers a method of the class unless the function is registered already. A signature that
/// does not parse logs "parsing signature %s failed" (level 0); the method is kept with what was
/// parsed. Returns the descriptor (the existing one for a function registered before).
const MethodDescriptor* RegisterMethod(Rtti& type, MethodFunction function, const char* signature,
                                       bool isStatic);
/// Every registered method, in registration order.
const GrowableArray<MethodDescriptor*>& AllMethods();

}  // namespace korvalume
