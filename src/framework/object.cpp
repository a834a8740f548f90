// Objects, their reference counts under the framework lock, and the set of live objects.
#include "framework/object.h"

#include "framework/attribute.h"
#include "framework/bucket_set.h"
#include "framework/log.h"
#include "framework/method_signature.h"
#include "framework/object_stream.h"

namespace korvalume {

Rtti RttiObject::kRtti("Wm3.RttiObject", nullptr);
Rtti Object::kRtti("Wm3.Object", &RttiObject::kRtti);

namespace {

constexpr int32_t kLiveObjectBuckets = 32768;
// The part of a record besides its two texts: the two lengths and the id.
constexpr int32_t kRecordFixedBytes = 12;
constexpr int32_t kOldRecordFieldBytes = 4;
constexpr uint32_t kFirstVersionWithoutExtraField = 102;
constexpr int32_t kObjectMemoryBytes = 61;

// Both live for the whole process: objects destroyed during exit still take the lock and leave
// the set.
BucketSet<const Object*>* g_liveObjects = nullptr;

}  // namespace

std::recursive_mutex& FrameworkLock() {
  static auto* const lock = new std::recursive_mutex;
  return *lock;
}

const Rtti& RttiObject::TypeOf() const { return kRtti; }

Object::Object() {
  std::lock_guard<std::recursive_mutex> guard(FrameworkLock());
  if (g_liveObjects == nullptr) g_liveObjects = new BucketSet<const Object*>(kLiveObjectBuckets);
  g_liveObjects->Insert(this);
}

Object::~Object() {
  {
    std::lock_guard<std::recursive_mutex> guard(FrameworkLock());
    g_liveObjects->Remove(this);
  }
  for (Attribute* attribute : instanceAttributes_) Release(attribute);
}

const Rtti& Object::TypeOf() const { return kRtti; }

void Object::Hook(void* /*argument*/) {}

void Object::SetName(const FrameworkString& name) { name_ = name; }

Object* Object::FindByName(const FrameworkString& name) { return name_.Equals(name) ? this : nullptr; }

void Object::CollectByName(const FrameworkString& name, GrowableArray<Object*>& found) {
  if (name_.Equals(name)) found.Append(this);
}

bool Object::ReadFrom(ObjectStream& stream) {
  uint32_t id = 0;
  if (!stream.ReadU32(id) || !stream.ReadText(name_)) return false;
  if (stream.Version() < kFirstVersionWithoutExtraField) {
    uint32_t skipped = 0;
    if (!stream.ReadU32(skipped)) return false;
  }
  return stream.RecordId(id, this);
}

bool Object::ResolveLinks(ObjectStream& /*stream*/) { return true; }

bool Object::RegisterForWrite(ObjectStream& stream) {
  if (!stream.Register(this)) return false;
  for (const FrameworkString& name : TypeOf().CompleteAttributeList()) {
    const AttributeDescriptor* descriptor = TypeOf().FindDescriptor(name);
    if (descriptor == nullptr || !descriptor->bind) continue;
    Ref<Attribute> attribute(descriptor->bind(*this));
    if (attribute) attribute->RegisterValue(stream);
  }
  for (Attribute* attribute : instanceAttributes_) attribute->RegisterValue(stream);
  return true;
}

void Object::WriteTo(ObjectStream& stream) {
  stream.WriteText(TypeOf().Name());
  stream.WriteU32(stream.IdOf(this));
  stream.WriteText(name_.View());
}

int32_t Object::MemorySize() const { return name_.Length() + kObjectMemoryBytes; }

int32_t Object::StreamSize(const ObjectStream& stream) const {
  int32_t size = name_.Length() + static_cast<int32_t>(std::char_traits<char>::length(TypeOf().Name())) +
                 kRecordFixedBytes;
  if (stream.Version() < kFirstVersionWithoutExtraField) size += kOldRecordFieldBytes;
  return size;
}

void Object::AddInstanceAttribute(Attribute* attribute) {
  if (attribute == nullptr) return;
  AddRef(attribute);
  instanceAttributes_.Append(attribute);
}

Attribute* Object::FindAttribute(const FrameworkString& name) {
  for (Attribute* attribute : instanceAttributes_) {
    if (attribute->Name().Equals(name)) return attribute;
  }
  const AttributeDescriptor* descriptor = TypeOf().FindDescriptor(name);
  return descriptor != nullptr && descriptor->bind ? descriptor->bind(*this) : nullptr;
}

void AddRef(Object* object) {
  if (object == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(FrameworkLock());
  ++object->referenceCount_;
}

void Release(Object* object) {
  if (object == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(FrameworkLock());
  if (--object->referenceCount_ == 0) delete object;
}

bool IsLiveObject(const Object* object) {
  std::lock_guard<std::recursive_mutex> guard(FrameworkLock());
  return g_liveObjects != nullptr && g_liveObjects->Contains(object);
}

int32_t LiveObjectCount() {
  std::lock_guard<std::recursive_mutex> guard(FrameworkLock());
  return g_liveObjects != nullptr ? g_liveObjects->Count() : 0;
}

Attribute* GetAttributeById(Object& object, int32_t id) {
  for (const Rtti* type = &object.TypeOf(); type != nullptr; type = type->Parent()) {
    for (const AttributeDescriptor* descriptor : type->Descriptors()) {
      if (descriptor->id == id) return descriptor->bind ? descriptor->bind(object) : nullptr;
    }
  }
  return nullptr;
}

namespace {

Object* CreatePlainObject() { return new Object; }

void RegisterObjectFactory() { RegisterFactory(Object::kRtti, CreatePlainObject); }

void LogInfoMethod(const FrameworkString* text) {
  if (text != nullptr) LogInfo("%s", text->Text());
}

Attribute* GetAttributeByIdMethod(Object* object, int32_t id) {
  return object != nullptr ? GetAttributeById(*object, id) : nullptr;
}

void RegisterObjectMethods() {
  RegisterMethod(Object::kRtti, reinterpret_cast<MethodFunction>(LogInfoMethod), "void logInfo(String s)",
                 true);
  RegisterMethod(Object::kRtti, reinterpret_cast<MethodFunction>(GetAttributeByIdMethod),
                 "Wm3.Attribute getAttributeById(int id)", false);
}

void ClosingHook() {}

}  // namespace

void QueueObjectInitializers() {
  QueueInitializer(BuildTypeTable, kValueTypePriority);
  QueueInitializer(RegisterObjectFactory, kClassPriority);
  QueueInitializer(RegisterObjectMethods, kClassPriority);
  QueueInitializer(ClosingHook, kClassPriority);
}

namespace {
const bool kObjectQueued = (QueueObjectInitializers(), true);
}  // namespace

}  // namespace korvalume
