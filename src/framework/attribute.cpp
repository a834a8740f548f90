// The typed attributes: their type records, stream forms, factories and get/set methods.
#include "framework/attribute.h"

#include <cstring>

#include "framework/method_signature.h"
#include "framework/object_stream.h"
#include "framework/text.h"

namespace korvalume {

// Gives each attribute class its type record, its binary form and its entry in the reflection
// tables. A record is the object part followed by the value, and the size, write and read methods
// must agree on those bytes. Plain values go through codecs; an object reference is written as an
// id and turned back into a counted pointer in a second pass, after its target has been read. A
// static constant at the end queues the registration of factories and get/set methods.
Rtti Attribute::kRtti("Wm3.Attribute", &Object::kRtti);
Rtti AttributeInt::kRtti("Wm3.AttributeInt", &Attribute::kRtti);
Rtti AttributeFloat::kRtti("Wm3.AttributeFloat", &Attribute::kRtti);
Rtti AttributeDouble::kRtti("Wm3.AttributeDouble", &Attribute::kRtti);
Rtti AttributeBool::kRtti("Wm3.AttributeBool", &Attribute::kRtti);
Rtti AttributeString::kRtti("Wm3.AttributeString", &Attribute::kRtti);
Rtti AttributeWstring::kRtti("Wm3.AttributeWstring", &Attribute::kRtti);
Rtti AttributeObject::kRtti("Wm3.AttributeObject", &Attribute::kRtti);

namespace {

// Copies the value's memory as it lies, so T must be a type whose bytes are its whole value; a
// type holding pointers would write addresses.
template <typename T>
void WriteRaw(ObjectStream& stream, const T& value) {
  stream.WriteBytes(&value, sizeof value);
}

template <typename T>
bool ReadRaw(ObjectStream& stream, T& value) {
  return stream.ReadBytes(&value, sizeof value);
}

}  // namespace

Attribute::Attribute(int32_t valueSize, bool composite, const char* typeName)
    : valueSize_(valueSize), composite_(composite), typeName_(typeName != nullptr ? typeName : "") {}

const Rtti& Attribute::TypeOf() const { return kRtti; }

// The object part comes first in the record, and a failure there stops before the value is read
// from the wrong position.
bool Attribute::ReadFrom(ObjectStream& stream) { return Object::ReadFrom(stream) && ReadValue(stream); }

bool Attribute::ResolveLinks(ObjectStream& stream) {
  return Object::ResolveLinks(stream) && ResolveValueLinks(stream);
}

// When the object part returns false the value is not visited, so the walk through references ends
// here. Otherwise RegisterValue carries it on to the objects the value refers to.
bool Attribute::RegisterForWrite(ObjectStream& stream) {
  if (!Object::RegisterForWrite(stream)) return false;
  RegisterValue(stream);
  return true;
}

void Attribute::WriteTo(ObjectStream& stream) {
  Object::WriteTo(stream);
  WriteValue(stream);
}

// Must give exactly the bytes WriteTo produces; a value whose written form changes needs its
// ValueStreamSize changed with it.
int32_t Attribute::StreamSize(const ObjectStream& stream) const {
  return Object::StreamSize(stream) + ValueStreamSize();
}

// Composite values are left out because a byte copy of a string or a counted pointer would give
// two owners to one resource. Nothing is created here: when either side is unbound the call has no
// effect.
void Attribute::AssignFrom(const Attribute& other) {
  if (composite_ || other.valueSize_ != valueSize_ || std::strcmp(other.typeName_, typeName_) != 0) return;
  if (value_ == nullptr || other.value_ == nullptr || value_ == other.value_) return;
  std::memcpy(value_, other.value_, static_cast<size_t>(valueSize_));
}

// FreeValue runs first, so own storage is given up and ownsValue_ is false before value_ points at
// memory that belongs to someone else.
void Attribute::Bind(void* member) {
  FreeValue();
  value_ = member;
}

// Stream forms of the plain values.

const Rtti& IntCodec::Type() { return AttributeInt::kRtti; }
int32_t IntCodec::StreamSize(const int32_t&) { return 4; }
// The signed value travels as its unsigned bit pattern: -1 is written as 0xFFFFFFFF and comes back
// as -1. A failed read leaves the value untouched.
bool IntCodec::Read(ObjectStream& stream, int32_t& value) {
  uint32_t raw = 0;
  if (!stream.ReadU32(raw)) return false;
  value = static_cast<int32_t>(raw);
  return true;
}
void IntCodec::Write(ObjectStream& stream, const int32_t& value) {
  stream.WriteU32(static_cast<uint32_t>(value));
}

// ValueAttribute asks its codec for the type record, since the template does not know which class
// is derived from it.
const Rtti& FloatCodec::Type() { return AttributeFloat::kRtti; }
int32_t FloatCodec::StreamSize(const float&) { return 4; }
bool FloatCodec::Read(ObjectStream& stream, float& value) { return ReadRaw(stream, value); }
void FloatCodec::Write(ObjectStream& stream, const float& value) { WriteRaw(stream, value); }

const Rtti& DoubleCodec::Type() { return AttributeDouble::kRtti; }
int32_t DoubleCodec::StreamSize(const double&) { return 8; }
bool DoubleCodec::Read(ObjectStream& stream, double& value) { return ReadRaw(stream, value); }
void DoubleCodec::Write(ObjectStream& stream, const double& value) { WriteRaw(stream, value); }

const Rtti& BoolCodec::Type() { return AttributeBool::kRtti; }
int32_t BoolCodec::StreamSize(const bool&) { return 1; }
// Read through a byte rather than straight into the bool, because a bool whose memory holds
// anything but 0 or 1 is undefined. A stored 2 becomes true and is written back as 1.
bool BoolCodec::Read(ObjectStream& stream, bool& value) {
  uint8_t byte = 0;
  if (!stream.ReadBytes(&byte, 1)) return false;
  value = byte != 0;
  return true;
}
void BoolCodec::Write(ObjectStream& stream, const bool& value) {
  const uint8_t byte = value ? 1 : 0;
  stream.WriteBytes(&byte, 1);
}

const Rtti& StringCodec::Type() { return AttributeString::kRtti; }
// The text's bytes and a four-byte length: "abc" takes 7.
int32_t StringCodec::StreamSize(const FrameworkString& value) { return value.Length() + 4; }
bool StringCodec::Read(ObjectStream& stream, FrameworkString& value) { return stream.ReadText(value); }
void StringCodec::Write(ObjectStream& stream, const FrameworkString& value) {
  stream.WriteText(value.View());
}

namespace {
// Both StreamSize and Write go through this conversion, so a text that cannot be converted counts
// as empty in the size as well as in the record.
FrameworkString WideForStream(const std::u16string& value) {
  FrameworkString text;
  if (!AssignFromWide(text, value)) text = FrameworkString();
  return text;
}
}  // namespace

const Rtti& WstringCodec::Type() { return AttributeWstring::kRtti; }
int32_t WstringCodec::StreamSize(const std::u16string& value) { return WideForStream(value).Length() + 4; }
bool WstringCodec::Read(ObjectStream& stream, std::u16string& value) {
  FrameworkString text;
  if (!stream.ReadText(text)) return false;
  value = Utf8ToWide(text.Text());
  return true;
}
void WstringCodec::Write(ObjectStream& stream, const std::u16string& value) {
  stream.WriteText(WideForStream(value).View());
}

// Object references.

AttributeObject::AttributeObject() : Attribute(0, true, "Object") {}

// The base destructor could not do this: by then virtual calls no longer reach this class and the
// held reference would stay counted.
AttributeObject::~AttributeObject() { FreeValue(); }

const Rtti& AttributeObject::TypeOf() const { return kRtti; }

// own_ is emptied before the release, so code run by the object's destruction finds no pointer to
// it here.
void AttributeObject::FreeValue() {
  // A reference held in own storage is ours to give back; a bound member's belongs to its owner.
  if (ownsValue_) Release(std::exchange(own_, nullptr));
  ownsValue_ = false;
  value_ = nullptr;
}

// own_ is null at this point, because it is only filled while ownsValue_ is set and FreeValue
// empties it in that case.
void AttributeObject::CreateValue() {
  FreeValue();
  value_ = &own_;
  ownsValue_ = true;
}

void AttributeObject::RegisterValue(ObjectStream& stream) {
  if (Object* target = Target()) target->RegisterForWrite(stream);
}

// The target's record may come later in the stream, so only its id is kept until
// ResolveValueLinks. The old target is dropped first, which leaves the reference empty even if
// reading the id fails.
bool AttributeObject::ReadValue(ObjectStream& stream) {
  if (value_ == nullptr) CreateValue();
  Set(nullptr);
  return stream.ReadU32(pendingId_);
}

void AttributeObject::WriteValue(ObjectStream& stream) {
  // An unbound reference still takes its four bytes: the record would otherwise end early and
  // the reader would take the next record's bytes for its id.
  Ref<Object> target(Target());
  stream.WriteU32(stream.IdOf(target.get()));
}

// An id of 0 means no target, and the reference is already empty. The pending id is cleared as it
// is used, so a second call changes nothing; an id the stream does not know fails the read.
bool AttributeObject::ResolveValueLinks(ObjectStream& stream) {
  if (pendingId_ == 0) return true;
  Object* target = stream.ObjectForId(std::exchange(pendingId_, 0));
  if (target == nullptr) {
    stream.Fail(StreamFailure::UnknownLink);
    return false;
  }
  Set(target);
  return true;
}

void AttributeObject::SetValue(const void* raw) {
  if (raw == nullptr) return;
  if (value_ == nullptr) CreateValue();
  Object* next = *static_cast<Object* const*>(raw);
  Object*& slot = *static_cast<Object**>(value_);
  if (next == slot) return;
  std::lock_guard<std::recursive_mutex> guard(FrameworkLock());
  // The old object may hold the last other reference to the new one, so releasing it first could
  // destroy what is about to be stored. The slot already names the new object when the release
  // runs.
  AddRef(next);
  Release(std::exchange(slot, next));
}

// Factories and reflective methods.

namespace {

template <typename A>
Object* Create() {
  return new A;
}

// A null self gives the type's empty value instead of a crash, for callers that reach the method
// through its registered pointer.
template <typename A, typename T>
T Get(A* self) {
  return self != nullptr ? self->Value() : T{};
}

template <typename A, typename T>
void SetFrom(A* self, T value) {
  if (self != nullptr) self->Set(value);
}

Object* GetObjectMethod(AttributeObject* self) { return self != nullptr ? self->Target() : nullptr; }
void SetObjectMethod(AttributeObject* self, Object* object) {
  if (self != nullptr) self->Set(object);
}

// The cast erases the function's type, so a caller must cast back to the exact one. The signature
// text registered beside it is what describes that type, and the two must change together.
template <typename F>
MethodFunction AsMethod(F function) {
  return reinterpret_cast<MethodFunction>(function);
}

void RegisterAttributeFactories() {
  RegisterFactory(AttributeInt::kRtti, Create<AttributeInt>);
  RegisterFactory(AttributeFloat::kRtti, Create<AttributeFloat>);
  RegisterFactory(AttributeDouble::kRtti, Create<AttributeDouble>);
  RegisterFactory(AttributeBool::kRtti, Create<AttributeBool>);
  RegisterFactory(AttributeString::kRtti, Create<AttributeString>);
  RegisterFactory(AttributeWstring::kRtti, Create<AttributeWstring>);
  RegisterFactory(AttributeObject::kRtti, Create<AttributeObject>);
}

void RegisterAttributeMethods() {
  RegisterMethod(AttributeInt::kRtti, AsMethod(Get<AttributeInt, int32_t>), "int get()", false);
  RegisterMethod(AttributeInt::kRtti, AsMethod(SetFrom<AttributeInt, int32_t>), "void set(int i)", false);
  RegisterMethod(AttributeFloat::kRtti, AsMethod(Get<AttributeFloat, float>), "float get()", false);
  RegisterMethod(AttributeFloat::kRtti, AsMethod(SetFrom<AttributeFloat, float>), "void set(float f)", false);
  RegisterMethod(AttributeDouble::kRtti, AsMethod(Get<AttributeDouble, double>), "double get()", false);
  RegisterMethod(AttributeDouble::kRtti, AsMethod(SetFrom<AttributeDouble, double>), "void set(double d)",
                 false);
  RegisterMethod(AttributeBool::kRtti, AsMethod(Get<AttributeBool, bool>), "bool get()", false);
  RegisterMethod(AttributeBool::kRtti, AsMethod(SetFrom<AttributeBool, bool>), "void set(bool b)", false);
  RegisterMethod(AttributeString::kRtti, AsMethod(Get<AttributeString, FrameworkString>), "String get()",
                 false);
  RegisterMethod(AttributeString::kRtti, AsMethod(SetFrom<AttributeString, FrameworkString>),
                 "void set(String str)", false);
  RegisterMethod(AttributeObject::kRtti, AsMethod(GetObjectMethod), "Wm3.Object get()", false);
  RegisterMethod(AttributeObject::kRtti, AsMethod(SetObjectMethod), "void set(Wm3.Object str)", false);
}

void ClosingHook() {}

// Only hands the functions over; none of the three is called here.
bool QueueAttributeInitializers() {
  QueueObjectInitializers();
  QueueInitializer(RegisterAttributeFactories, kClassPriority);
  QueueInitializer(RegisterAttributeMethods, kClassPriority);
  QueueInitializer(ClosingHook, kClassPriority);
  return true;
}

// Initializing this constant is what queues the work. The type records stand earlier in the same
// file and are therefore constructed before it.
const bool kAttributesQueued = QueueAttributeInitializers();

}  // namespace

}  // namespace korvalume
