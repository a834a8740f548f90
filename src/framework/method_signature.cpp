// Signature parsing, the value-type table and the method registry.
#include "framework/method_signature.h"

#include "framework/attribute.h"
#include "framework/bucket_table.h"
#include "framework/log.h"
#include "framework/text.h"

namespace korvalume {

namespace {

constexpr int32_t kFunctionBuckets = 128;

GrowableArray<TypeEntry>& Table() {
  static auto* const table = new GrowableArray<TypeEntry>();
  return *table;
}

struct MethodRegistry {
  GrowableArray<MethodDescriptor*> all;
  std::vector<std::unique_ptr<MethodDescriptor>> owned;
  BucketTable<MethodFunction, MethodDescriptor*> byFunction{kFunctionBuckets};
};

MethodRegistry& Methods() {
  static auto* const registry = new MethodRegistry;
  return *registry;
}

void AddEntry(const char* name, int32_t words, ValueClass valueClass, const Rtti* attributeClass) {
  TypeEntry entry;
  entry.index = Table().Count();
  entry.name = FrameworkString(name);
  entry.words = words;
  entry.valueClass = valueClass;
  entry.attributeClass = attributeClass;
  Table().Append(entry);
}

}  // namespace

const GrowableArray<TypeEntry>& TypeTable() { return Table(); }

void BuildTypeTable() {
  Table().Reallocate(0, false);
  AddEntry("void", 0, ValueClass::None, nullptr);
  AddEntry("bool", 1, ValueClass::Integer, &AttributeBool::kRtti);
  AddEntry("int", 1, ValueClass::Integer, &AttributeInt::kRtti);
  AddEntry("float", 1, ValueClass::Real, &AttributeFloat::kRtti);
  AddEntry("double", 2, ValueClass::Real, &AttributeDouble::kRtti);
  AddEntry("String", 1, ValueClass::Reference, &AttributeString::kRtti);
  AddEntry("Wm3.Object", 1, ValueClass::Reference, &AttributeObject::kRtti);
  if (auto* registry = RttiRegistry()) {
    TypeEntry& object = Table()[Table().Count() - 1];
    FrameworkString key;
    for (auto* entry = registry->First(&key); entry != nullptr; entry = registry->Next(&key)) {
      object.aliases.Append(key);
    }
  }
}

std::optional<TypeRef> LookUpType(const FrameworkString& name) {
  for (const TypeEntry& entry : Table()) {
    if (entry.name.Equals(name)) return TypeRef{entry.index, -1};
    for (int32_t a = 0; a < entry.aliases.Count(); ++a) {
      if (entry.aliases[a].Equals(name)) return TypeRef{entry.index, a};
    }
  }
  return std::nullopt;
}

bool ParseSignature(const FrameworkString& text, MethodSignature& signature) {
  const int32_t open = text.Find('(');
  const int32_t close = text.Find(')');
  if (open < 0 || close < 0 || close < open) return false;

  StringArray head;
  SplitText(head, text.Substring(0, open - 1), ' ', true, 0);
  if (head.Count() != 2) return false;
  std::optional<TypeRef> returnType = LookUpType(head[0]);
  if (!returnType) {
    LogError("Return type %s unknown", head[0].Text());
    return false;
  }
  signature.name = head[1];
  signature.returnType = *returnType;

  StringArray fields;
  SplitText(fields, text.Substring(open + 1, close - 1), ',', false, 0);
  for (const FrameworkString& field : fields) {
    StringArray parts;
    SplitText(parts, TrimSpaces(field), ' ', true, 0);
    if (parts.Count() != 2) {
      LogError("Could not parse argument '%s'", field.Text());
      return false;
    }
    std::optional<TypeRef> type = LookUpType(parts[0]);
    if (!type) {
      LogError("Argument type '%s' unknown", parts[0].Text());
      return false;
    }
    signature.arguments.Append(MethodArgument{*type, parts[1]});
  }
  return true;
}

const MethodDescriptor* RegisterMethod(Rtti& type, MethodFunction function, const char* signature,
                                       bool isStatic) {
  MethodRegistry& registry = Methods();
  if (MethodDescriptor** existing = registry.byFunction.Find(function)) return *existing;
  auto descriptor = std::make_unique<MethodDescriptor>();
  descriptor->number = registry.all.Count();
  descriptor->function = function;
  descriptor->isStatic = isStatic;
  descriptor->signature = std::make_unique<MethodSignature>();
  FrameworkString text(signature != nullptr ? signature : "");
  if (!ParseSignature(text, *descriptor->signature)) LogError("parsing signature %s failed", text.Text());
  MethodDescriptor* kept = descriptor.get();
  type.Methods().Append(kept);
  registry.all.Append(kept);
  registry.byFunction.Insert(function, kept);
  registry.owned.push_back(std::move(descriptor));
  return kept;
}

const GrowableArray<MethodDescriptor*>& AllMethods() { return Methods().all; }

}  // namespace korvalume
