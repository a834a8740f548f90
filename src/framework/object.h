// The root of the reflective classes: named, reference-counted objects that know their type
// record and write themselves to an object stream.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "framework/framework_string.h"
#include "framework/growable_array.h"
#include "framework/rtti.h"

namespace korvalume {

class Attribute;
class ObjectStream;

/// The base of every reflective class: it only knows its type record.
class RttiObject {
 public:
  virtual const Rtti& TypeOf() const;
  virtual ~RttiObject() = default;

  static Rtti kRtti;
};

/// A named, reference-counted instance. It enters the set of live objects when constructed
/// and leaves it when destroyed. Create one with new and hand it to AddRef/Release (or Ref);
/// the last Release destroys it.
class Object : public RttiObject {
 public:
  Object();
  ~Object() override;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const Rtti& TypeOf() const override;
  /// Does nothing in every framework class; a derived class may react to the argument.
  virtual void Hook(void* argument);
  virtual void SetName(const FrameworkString& name);
  /// This object when its name equals the argument exactly, else null.
  virtual Object* FindByName(const FrameworkString& name);
  /// Appends this object to `found` when its name equals the argument.
  virtual void CollectByName(const FrameworkString& name, GrowableArray<Object*>& found);
  /// Reads the record after its class name (id, name, and the field older streams carry);
  /// false when the stream is cut.
  virtual bool ReadFrom(ObjectStream& stream);
  /// After every record is read: replaces stored ids by the objects read; false for an id
  /// that no record had.
  virtual bool ResolveLinks(ObjectStream& stream);
  /// Records the object for writing, then every object its attributes reference; true when
  /// it was newly recorded.
  virtual bool RegisterForWrite(ObjectStream& stream);
  /// Writes the whole record: class name, id, name.
  virtual void WriteTo(ObjectStream& stream);
  virtual int32_t MemorySize() const;
  /// Bytes that WriteTo produces for a stream of that version.
  virtual int32_t StreamSize(const ObjectStream& stream) const;

  const FrameworkString& Name() const { return name_; }
  int32_t ReferenceCount() const { return referenceCount_; }
  /// Attributes added to this one instance; the object holds a reference on each.
  void AddInstanceAttribute(Attribute* attribute);
  const GrowableArray<Attribute*>& InstanceAttributes() const { return instanceAttributes_; }
  /// The attribute of that name: the instance attributes first, then the class descriptors
  /// (bound to this object). Null when neither has it.
  Attribute* FindAttribute(const FrameworkString& name);

  static Rtti kRtti;

 private:
  friend void AddRef(Object* object);
  friend void Release(Object* object);

  FrameworkString name_;
  int32_t referenceCount_ = 0;
  GrowableArray<Attribute*> instanceAttributes_{1};
};

/// The process-wide lock around reference counts and the live-object set; re-entrant on the
/// owning thread, since a destructor run under it takes it again.
std::recursive_mutex& FrameworkLock();

/// Count + 1 under the framework lock; null does nothing.
void AddRef(Object* object);
/// Count - 1 under the framework lock; at 0 the object is destroyed, still under the lock.
void Release(Object* object);
/// True while the object is constructed and not yet destroyed.
bool IsLiveObject(const Object* object);
/// Objects alive now.
int32_t LiveObjectCount();

/// The attribute with that id: each class from the object's own up through its parents, the
/// first descriptor with the id wins. Null when none has it.
Attribute* GetAttributeById(Object& object, int32_t id);

/// Holds one reference on an object.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* object) : object_(object) { AddRef(object_); }
  Ref(const Ref& other) : Ref(other.object_) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Release(object_); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

/// Creates an instance and takes the first reference.
template <typename T, typename... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

/// Queues the start-up work every reflective class shares: the value-type table, the reflective
/// methods of Object and the factory of "Wm3.Object". Safe to call more than once.
void QueueObjectInitializers();

}  // namespace korvalume
