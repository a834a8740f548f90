// The reflective object model: type records, reference counts, the initializer queue, the
// attributes' stream forms and bad streams, and method signatures.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/attribute.h"
#include "framework/method_signature.h"
#include "framework/object.h"
#include "framework/object_stream.h"
#include "framework/rtti.h"
#include "support/captured_log.h"

namespace korvalume {
namespace {

using korvalume::testing::CapturedLog;

class ObjectModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RunInitializers(); }
};

TEST_F(ObjectModel, RecordsFormTheClassTreeAndKeepTheirFirstName) {
  const Rtti* integer = FindRtti("Wm3.AttributeInt");
  ASSERT_NE(integer, nullptr);
  EXPECT_EQ(integer, &AttributeInt::kRtti);
  EXPECT_TRUE(integer->IsA(Object::kRtti));
  EXPECT_EQ(Object::kRtti.Parent(), &RttiObject::kRtti);
  EXPECT_EQ(RttiObject::kRtti.Parent(), nullptr);
  {
    Rtti impostor("Wm3.Object", nullptr);
    EXPECT_EQ(FindRtti("Wm3.Object"), &Object::kRtti);
  }
  // The refused record leaves the first one's entry in place when it goes.
  EXPECT_EQ(FindRtti("Wm3.Object"), &Object::kRtti);
}

TEST_F(ObjectModel, UnknownClassNameIsLoggedWithEveryRegisteredName) {
  CapturedLog log;
  EXPECT_EQ(FindRtti("Wm3.Nothing"), nullptr);
  EXPECT_TRUE(log.Contains("FindRtti: rtti Wm3.Nothing not found"));
  EXPECT_TRUE(log.Contains("   Wm3.AttributeString "));
  EXPECT_TRUE(log.Contains("   Wm3.RttiObject "));
}

// A class with declared attributes: the list and the lookups walk the parent first / the class
// first as they must.
struct Point : Object {
  int32_t x = 3;
  FrameworkString label = "p";
  static Rtti kRtti;
  const Rtti& TypeOf() const override { return kRtti; }
};
Rtti Point::kRtti("Wm3.TestPoint", &Object::kRtti);
struct Point3 : Point {
  int32_t z = 5;
  static Rtti kRtti;
  const Rtti& TypeOf() const override { return kRtti; }
};
Rtti Point3::kRtti("Wm3.TestPoint3", &Point::kRtti);

template <typename A, typename P, typename M>
std::unique_ptr<AttributeDescriptor> Descriptor(const char* name, int32_t id, M P::*member) {
  auto descriptor = std::make_unique<AttributeDescriptor>();
  descriptor->name = name;
  descriptor->id = id;
  descriptor->bind = [member](Object& object) -> Attribute* {
    auto* attribute = new A;
    attribute->Bind(&(static_cast<P&>(object).*member));
    return attribute;
  };
  return descriptor;
}

TEST_F(ObjectModel, DescriptorsAreFoundThroughTheClassTree) {
  static const bool declared = [] {
    Point::kRtti.AddDescriptor(Descriptor<AttributeInt>("x", 7, &Point::x));
    Point::kRtti.AddDescriptor(Descriptor<AttributeString>("label", 8, &Point::label));
    Point3::kRtti.AddDescriptor(Descriptor<AttributeInt>("z", 7, &Point3::z));
    return true;
  }();
  ASSERT_TRUE(declared);
  const StringArray& names = Point3::kRtti.CompleteAttributeList();
  ASSERT_EQ(names.Count(), 3);
  EXPECT_EQ(names[0].Str() + names[1].Str() + names[2].Str(), "xlabelz");

  Ref<Point3> point = MakeRef<Point3>();
  // The own class answers first: id 7 is z here, although the parent declares x with it too.
  Ref<Attribute> byId(GetAttributeById(*point, 7));
  ASSERT_TRUE(byId);
  EXPECT_EQ(static_cast<AttributeInt*>(byId.get())->Value(), 5);
  Ref<Attribute> label(point->FindAttribute("label"));
  ASSERT_TRUE(label);
  static_cast<AttributeString*>(label.get())->Set(FrameworkString("moved"));
  EXPECT_EQ(point->label.Str(), "moved");
  EXPECT_EQ(GetAttributeById(*point, 99), nullptr);
}

struct Counted : Object {
  explicit Counted(int& destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++destroyed_; }
  int& destroyed_;
};

TEST_F(ObjectModel, LastReleaseDestroysOnceAndStoringTheSameObjectChangesNoCount) {
  int destroyed = 0;
  auto* object = new Counted(destroyed);
  EXPECT_TRUE(IsLiveObject(object));
  AddRef(object);
  {
    AttributeObject reference;
    reference.Set(object);
    EXPECT_EQ(object->ReferenceCount(), 2);
    reference.Set(object);
    EXPECT_EQ(object->ReferenceCount(), 2);
    reference.Set(nullptr);
    EXPECT_EQ(object->ReferenceCount(), 1);
    reference.Set(object);
  }
  EXPECT_EQ(object->ReferenceCount(), 1);
  EXPECT_EQ(destroyed, 0);
  Release(object);
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(IsLiveObject(object));
}

std::vector<int> g_ran;
void First() { g_ran.push_back(1); }
void Second() { g_ran.push_back(2); }

TEST_F(ObjectModel, InitializersRunOncePriorityZeroFirst) {
  g_ran.clear();
  EXPECT_TRUE(QueueInitializer(Second, kClassPriority));
  EXPECT_TRUE(QueueInitializer(First, kValueTypePriority));
  EXPECT_FALSE(QueueInitializer(First, kClassPriority));
  RunInitializers();
  RunInitializers();
  EXPECT_EQ(g_ran, (std::vector<int>{1, 2}));
}

TEST_F(ObjectModel, AssignFromCopiesOnlyPlainValuesOfTheSameType) {
  AttributeInt a, b;
  AttributeFloat f;
  AttributeString s, t;
  a.Set(1);
  b.Set(2);
  f.Set(2.5f);
  s.Set(FrameworkString("s"));
  t.Set(FrameworkString("t"));
  a.AssignFrom(f);
  EXPECT_EQ(a.Value(), 1);
  s.AssignFrom(t);
  EXPECT_EQ(s.Value().Str(), "s");
  a.AssignFrom(b);
  EXPECT_EQ(a.Value(), 2);
}

// Every attribute kind, a reference between records and one shared by two, through a stream and
// back.
TEST_F(ObjectModel, EveryAttributeKindRoundTrips) {
  Ref<AttributeInt> integer = MakeRef<AttributeInt>();
  integer->SetName("count");
  integer->Set(-7);
  Ref<AttributeFloat> real = MakeRef<AttributeFloat>();
  real->Set(1.25f);
  Ref<AttributeDouble> precise = MakeRef<AttributeDouble>();
  precise->Set(-3.0e100);
  Ref<AttributeBool> flag = MakeRef<AttributeBool>();
  flag->Set(true);
  Ref<AttributeString> text = MakeRef<AttributeString>();
  text->Set(FrameworkString("h\xC3\xA9llo"));
  Ref<AttributeWstring> wide = MakeRef<AttributeWstring>();
  wide->Set(u"gr\u00FC\u00DF");
  Ref<AttributeObject> first = MakeRef<AttributeObject>();
  Ref<AttributeObject> second = MakeRef<AttributeObject>();
  Ref<AttributeObject> empty = MakeRef<AttributeObject>();
  first->Set(integer.get());
  second->Set(integer.get());

  ObjectStream out;
  for (Object* o : std::initializer_list<Object*>{first.get(), second.get(), real.get(), precise.get(),
                                                  flag.get(), text.get(), wide.get(), empty.get()}) {
    out.Insert(o);
  }
  std::vector<uint8_t> bytes = out.Save();

  ObjectStream in;
  ASSERT_TRUE(in.Load(bytes.data(), bytes.size())) << static_cast<int>(in.Failure());
  const auto& top = in.TopObjects();
  ASSERT_EQ(top.size(), 8u);
  auto* a = dynamic_cast<AttributeObject*>(top[0]);
  auto* b = dynamic_cast<AttributeObject*>(top[1]);
  ASSERT_TRUE(a && b);
  auto* readInteger = dynamic_cast<AttributeInt*>(a->Target());
  ASSERT_NE(readInteger, nullptr);
  EXPECT_EQ(b->Target(), readInteger);
  EXPECT_EQ(readInteger->Value(), -7);
  EXPECT_EQ(readInteger->Name().Str(), "count");
  EXPECT_EQ(dynamic_cast<AttributeFloat&>(*top[2]).Value(), 1.25f);
  EXPECT_EQ(dynamic_cast<AttributeDouble&>(*top[3]).Value(), -3.0e100);
  EXPECT_TRUE(dynamic_cast<AttributeBool&>(*top[4]).Value());
  EXPECT_EQ(dynamic_cast<AttributeString&>(*top[5]).Value().Str(), "h\xC3\xA9llo");
  EXPECT_EQ(dynamic_cast<AttributeWstring&>(*top[6]).Value(), u"gr\u00FC\u00DF");
  EXPECT_EQ(dynamic_cast<AttributeObject&>(*top[7]).Target(), nullptr);

  // Writing the read objects again gives the same bytes: nothing was lost or reordered.
  ObjectStream again;
  for (Object* o : top) again.Insert(o);
  EXPECT_EQ(again.Save(), bytes);
  // The sizes the records announce are the sizes they take.
  EXPECT_EQ(text->StreamSize(out), static_cast<int32_t>(std::strlen("Wm3.AttributeString")) + 12 + 4 + 6);
}

// Hand-built streams of one record with the id 1.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& U32(uint32_t value) {
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return Raw(b, 4);
  }
  Bytes& Raw(const void* bytes, size_t size) {
    const size_t at = v.size();
    v.resize(at + size);
    if (size > 0) std::memcpy(v.data() + at, bytes, size);
    return *this;
  }
  Bytes& Text(const char* text) {
    return U32(static_cast<uint32_t>(std::strlen(text))).Raw(text, std::strlen(text));
  }
};

std::vector<uint8_t> Record(const char* className, const char* name, const std::vector<uint8_t>& value,
                            bool oldField = false) {
  Bytes r;
  r.Text(className).U32(1).Text(name);
  if (oldField) r.U32(0xDEADBEEF);
  r.Raw(value.data(), value.size());
  return r.v;
}

std::vector<uint8_t> OneRecordStream(const std::vector<uint8_t>& record, uint32_t version = 102) {
  Bytes bytes;
  bytes.Raw("KVOS", 4).U32(version).U32(1).U32(1).U32(1).Raw(record.data(), record.size());
  return bytes.v;
}

TEST_F(ObjectModel, BoolByteSevenReadsTrueAndOldStreamsSkipTheirExtraField) {
  ObjectStream in;
  std::vector<uint8_t> bytes = OneRecordStream(Record("Wm3.AttributeBool", "b", {7}));
  ASSERT_TRUE(in.Load(bytes.data(), bytes.size()));
  EXPECT_TRUE(dynamic_cast<AttributeBool&>(*in.TopObjects()[0]).Value());
  ObjectStream again;
  again.Insert(in.TopObjects()[0]);
  std::vector<uint8_t> written = again.Save();
  EXPECT_EQ(written.back(), 1);

  bytes = OneRecordStream(Record("Wm3.AttributeInt", "old", {0x2A, 0, 0, 0}, true), 101);
  ASSERT_TRUE(in.Load(bytes.data(), bytes.size())) << static_cast<int>(in.Failure());
  EXPECT_EQ(dynamic_cast<AttributeInt&>(*in.TopObjects()[0]).Value(), 42);
  EXPECT_EQ(in.TopObjects()[0]->Name().Str(), "old");
}

// Bad streams end with a reason, never a crash or an allocation of what a forged length claims.
TEST_F(ObjectModel, BadStreamsFailWithTheirReason) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    StreamFailure failure;
  };
  const int32_t objects = LiveObjectCount();
  const Case cases[] = {
      {"not a stream", {'X', 'V', 'O', 'S', 102, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, StreamFailure::BadHeader},
      {"unknown class", OneRecordStream(Record("Wm3.Nothing", "", {1, 2, 3, 4})),
       StreamFailure::UnknownClass},
      {"text length beyond the end",
       OneRecordStream(Record("Wm3.AttributeString", "s", {0xFF, 0xFF, 0xFF, 0x7F, 'a'})),
       StreamFailure::BadLength},
      {"record count beyond the end",
       {'K', 'V', 'O', 'S', 102, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       StreamFailure::BadLength},
      {"link to no record", OneRecordStream(Record("Wm3.AttributeObject", "o", {9, 0, 0, 0})),
       StreamFailure::UnknownLink},
      {"int value cut", OneRecordStream(Record("Wm3.AttributeInt", "i", {1, 2})), StreamFailure::Cut},
  };
  for (const Case& c : cases) {
    ObjectStream in;
    EXPECT_FALSE(in.Load(c.bytes.data(), c.bytes.size())) << c.name;
    EXPECT_EQ(in.Failure(), c.failure) << c.name;
    EXPECT_TRUE(in.TopObjects().empty()) << c.name;
  }
  EXPECT_EQ(LiveObjectCount(), objects);
}

TEST_F(ObjectModel, EveryCutOfAGoodStreamFails) {
  Ref<AttributeString> text = MakeRef<AttributeString>();
  text->Set(FrameworkString("abc"));
  Ref<AttributeObject> link = MakeRef<AttributeObject>();
  link->Set(text.get());
  ObjectStream out;
  out.Insert(link.get());
  std::vector<uint8_t> bytes = out.Save();
  for (size_t size = 0; size < bytes.size(); ++size) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    ObjectStream in;
    EXPECT_FALSE(in.Load(cut.data(), cut.size())) << size;
    EXPECT_NE(in.Failure(), StreamFailure::None) << size;
  }
}

// Signature texts: the types they resolve to and the lines a failure logs.
TEST_F(ObjectModel, SignaturesParseOrFailWithTheirLogLine) {
  struct Case {
    const char* text;
    bool ok;
    const char* name;
    int32_t returnEntry;
    std::vector<int32_t> argumentEntries;
    const char* logged;
  };
  const Case cases[] = {
      {"int get()", true, "get", 2, {}, nullptr},
      {"void set(float f)", true, "set", 0, {3}, nullptr},
      {"void move(int x,double y,   String z)", true, "move", 0, {2, 4, 5}, nullptr},
      {"void move(int x ,  bool  y)", true, "move", 0, {2, 1}, nullptr},
      {"Wm3.Attribute getAttributeById(int id)", true, "getAttributeById", 6, {2}, nullptr},
      {"void set (int i)", false, "", -1, {}, nullptr},
      {"void set(int)", false, "set", 0, {}, "Could not parse argument 'int'"},
      {"void set(long i)", false, "set", 0, {}, "Argument type 'long' unknown"},
      {"long get()", false, "", -1, {}, "Return type long unknown"},
      {"void get)(", false, "", -1, {}, nullptr},
      {"void get(", false, "", -1, {}, nullptr},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    MethodSignature signature;
    EXPECT_EQ(ParseSignature(c.text, signature), c.ok) << c.text;
    EXPECT_EQ(signature.name.Str(), c.name) << c.text;
    EXPECT_EQ(signature.returnType.entry, c.returnEntry) << c.text;
    std::vector<int32_t> entries;
    for (const MethodArgument& argument : signature.arguments) entries.push_back(argument.type.entry);
    EXPECT_EQ(entries, c.argumentEntries) << c.text;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.text << "\n" << log.Text();
    }
  }
  // A registered class name is an alias of the object type.
  std::optional<TypeRef> attribute = LookUpType("Wm3.Attribute");
  ASSERT_TRUE(attribute);
  EXPECT_EQ(attribute->entry, 6);
  EXPECT_EQ(TypeTable()[6].aliases[attribute->alias].Str(), "Wm3.Attribute");
  EXPECT_EQ(LookUpType("int"), (TypeRef{2, -1}));
}

TEST_F(ObjectModel, MethodsAreRegisteredOnceWithTheirSignatures) {
  const GrowableArray<MethodDescriptor*>& methods = AttributeInt::kRtti.Methods();
  ASSERT_EQ(methods.Count(), 2);
  EXPECT_EQ(methods[0]->signature->name.Str(), "get");
  EXPECT_EQ(methods[1]->signature->arguments.Count(), 1);
  EXPECT_EQ(Object::kRtti.Methods().Count(), 2);
  EXPECT_TRUE(Object::kRtti.Methods()[0]->isStatic);
  const int32_t before = AllMethods().Count();
  CapturedLog log;
  EXPECT_EQ(RegisterMethod(AttributeInt::kRtti, methods[0]->function, "int other()", false), methods[0]);
  EXPECT_EQ(AllMethods().Count(), before);
  Rtti scratch("Wm3.TestScratch", &Object::kRtti);
  const MethodDescriptor* bad =
      RegisterMethod(scratch, reinterpret_cast<MethodFunction>(&First), "void broken (int i)", false);
  EXPECT_EQ(bad->number, before);
  EXPECT_TRUE(log.Contains("parsing signature void broken (int i) failed"));
}

}  // namespace
}  // namespace korvalume
