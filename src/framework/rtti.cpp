// Type records, their registry, the initializer queue and the factory table.
#include "framework/rtti.h"

#include "framework/bucket_set.h"
#include "framework/log.h"

namespace korvalume {

namespace {

constexpr int32_t kRegistryBuckets = 256;
constexpr int32_t kQueuedBuckets = 128;
constexpr int32_t kFactoryBuckets = 256;

// Built by the first record and never destroyed: records of other files are destroyed at exit in
// an order nobody controls, and each must still find the registry to leave it.
BucketTable<FrameworkString, const Rtti*>* g_registry = nullptr;

struct InitializerQueueState {
  GrowableArray<GrowableArray<Initializer>*> slots;
  BucketSet<Initializer> queued{kQueuedBuckets};
  BucketSet<Initializer> done{kQueuedBuckets};
};

InitializerQueueState& Queue() {
  static InitializerQueueState* const queue = new InitializerQueueState;
  return *queue;
}

BucketTable<FrameworkString, ObjectCreator>& Factories() {
  static auto* const table = new BucketTable<FrameworkString, ObjectCreator>(kFactoryBuckets);
  return *table;
}

}  // namespace

Rtti::Rtti(const char* name, const Rtti* parent) : name_(name), parent_(parent) {
  if (g_registry == nullptr) g_registry = new BucketTable<FrameworkString, const Rtti*>(kRegistryBuckets);
  g_registry->Insert(FrameworkString(name), this);
}

Rtti::~Rtti() {
  if (g_registry == nullptr) return;
  FrameworkString key(name_);
  // A record that was refused its name must not take the first record's entry with it.
  const Rtti* const* entry = g_registry->Find(key);
  if (entry != nullptr && *entry == this) g_registry->Remove(key);
}

void Rtti::AddDescriptor(std::unique_ptr<AttributeDescriptor> descriptor) {
  descriptors_.Append(descriptor.get());
  ownedDescriptors_.push_back(std::move(descriptor));
}

const StringArray& Rtti::CompleteAttributeList() const {
  if (!completeList_) {
    auto list = std::make_unique<StringArray>();
    if (parent_ != nullptr) {
      for (const FrameworkString& name : parent_->CompleteAttributeList()) list->Append(name);
    }
    for (const AttributeDescriptor* descriptor : descriptors_) list->Append(descriptor->name);
    completeList_ = std::move(list);
  }
  return *completeList_;
}

const AttributeDescriptor* Rtti::FindDescriptor(const FrameworkString& name) const {
  for (const Rtti* type = this; type != nullptr; type = type->parent_) {
    for (const AttributeDescriptor* descriptor : type->descriptors_) {
      if (descriptor->name.Equals(name)) return descriptor;
    }
  }
  return nullptr;
}

bool Rtti::IsA(const Rtti& other) const {
  for (const Rtti* type = this; type != nullptr; type = type->parent_) {
    if (type == &other) return true;
  }
  return false;
}

BucketTable<FrameworkString, const Rtti*>* RttiRegistry() { return g_registry; }

const Rtti* FindRtti(const FrameworkString& name) {
  if (g_registry != nullptr) {
    const Rtti* const* found = g_registry->Find(name);
    if (found != nullptr && *found != nullptr) return *found;
  }
  LogError("FindRtti: rtti %s not found", name.Text());
  if (g_registry != nullptr) {
    FrameworkString key;
    for (auto* entry = g_registry->First(&key); entry != nullptr; entry = g_registry->Next(&key)) {
      LogInfo("   %s ", key.Text());
    }
  }
  return nullptr;
}

bool QueueInitializer(Initializer function, int32_t priority) {
  if (function == nullptr) return false;
  InitializerQueueState& queue = Queue();
  if (!queue.queued.Insert(function)) return false;
  priority = std::clamp<int32_t>(priority, 0, kInitializerPriorities - 1);
  while (queue.slots.Count() <= priority) queue.slots.Append(new GrowableArray<Initializer>());
  queue.slots[priority]->Append(function);
  return true;
}

void RunInitializers() {
  InitializerQueueState& queue = Queue();
  // By index and count each round: a function may queue further work while it runs.
  for (int32_t priority = 0; priority < queue.slots.Count(); ++priority) {
    for (int32_t i = 0; i < queue.slots[priority]->Count(); ++i) {
      Initializer function = (*queue.slots[priority])[i];
      if (queue.done.Insert(function)) function();
    }
  }
}

void RegisterFactory(const Rtti& type, ObjectCreator create) {
  auto& table = Factories();
  table.Insert(FrameworkString(type.Name()), create);
  for (const char* alias : type.Aliases()) table.Insert(FrameworkString(alias), create);
}

Object* CreateObject(const FrameworkString& className) {
  ObjectCreator* create = Factories().Find(className);
  return create != nullptr && *create != nullptr ? (*create)() : nullptr;
}

}  // namespace korvalume
