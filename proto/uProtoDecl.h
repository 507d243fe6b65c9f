// How a message type declares its fields: once, as a list of
//
//   X(number, member, Kind, Label, Type)
//
// in ascending field-number order. Kind is one of UInt32, Int32, UInt64, Enum, Bool, String,
// Bytes, Message, Array, List, EnumList; Label is Req, Opt, Rep or ReqTrue (required, set to
// true by the constructor). Type is the enumeration or message type for Enum, Message,
// Array and List, and "_" elsewhere. A member whose schema name is a C++ keyword takes a
// trailing underscore (operator_); its schema name stays "operator".
//
// In the header, ORDALIS_PROTO_MESSAGE(Class, FIELDS) inside the class gives the members,
// one set_<member>(value) per scalar field (stores the value and sets the field's flag),
// the constructor that marks the required fields, and the type table access. In a .cpp,
// ORDALIS_PROTO_DEFINE(Class, "package", FIELDS) builds the type table from the same list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "uProtoBuf.h"

// Member type per kind.
#define ORDALIS_PROTO_TYPE_UInt32(T) std::uint32_t
#define ORDALIS_PROTO_TYPE_Int32(T) std::int32_t
#define ORDALIS_PROTO_TYPE_UInt64(T) std::uint64_t
#define ORDALIS_PROTO_TYPE_Enum(T) T
#define ORDALIS_PROTO_TYPE_Bool(T) bool
#define ORDALIS_PROTO_TYPE_String(T) std::string
#define ORDALIS_PROTO_TYPE_Bytes(T) std::string
#define ORDALIS_PROTO_TYPE_Message(T) T
#define ORDALIS_PROTO_TYPE_Array(T) ::proto::TProtoBufArray<T>
#define ORDALIS_PROTO_TYPE_List(T) ::proto::TProtoBufClassList<T>
#define ORDALIS_PROTO_TYPE_EnumList(T) std::vector<std::uint8_t>

// Member initialiser per label.
#define ORDALIS_PROTO_INIT_Req \
  {}
#define ORDALIS_PROTO_INIT_Opt \
  {}
#define ORDALIS_PROTO_INIT_Rep \
  {}
#define ORDALIS_PROTO_INIT_ReqTrue \
  { true }

// Setter per kind: scalars only.
#define ORDALIS_PROTO_SETTER_SCALAR(num, name, kind, T)     \
  void set_##name(ORDALIS_PROTO_TYPE_##kind(T) new_value) { \
    this->name = std::move(new_value);                      \
    SetFieldHasValue(num, true);                            \
  }
#define ORDALIS_PROTO_SETTER_UInt32(num, name, T) ORDALIS_PROTO_SETTER_SCALAR(num, name, UInt32, T)
#define ORDALIS_PROTO_SETTER_Int32(num, name, T) ORDALIS_PROTO_SETTER_SCALAR(num, name, Int32, T)
#define ORDALIS_PROTO_SETTER_UInt64(num, name, T) ORDALIS_PROTO_SETTER_SCALAR(num, name, UInt64, T)
#define ORDALIS_PROTO_SETTER_Enum(num, name, T) ORDALIS_PROTO_SETTER_SCALAR(num, name, Enum, T)
#define ORDALIS_PROTO_SETTER_Bool(num, name, T) ORDALIS_PROTO_SETTER_SCALAR(num, name, Bool, T)
#define ORDALIS_PROTO_SETTER_String(num, name, T) ORDALIS_PROTO_SETTER_SCALAR(num, name, String, T)
#define ORDALIS_PROTO_SETTER_Bytes(num, name, T) ORDALIS_PROTO_SETTER_SCALAR(num, name, Bytes, T)
#define ORDALIS_PROTO_SETTER_Message(num, name, T)
#define ORDALIS_PROTO_SETTER_Array(num, name, T)
#define ORDALIS_PROTO_SETTER_List(num, name, T)
#define ORDALIS_PROTO_SETTER_EnumList(num, name, T)

// Required and default bits per label.
#define ORDALIS_PROTO_REQBIT_Req(num) | (std::uint64_t{1} << (num))
#define ORDALIS_PROTO_REQBIT_ReqTrue(num) | (std::uint64_t{1} << (num))
#define ORDALIS_PROTO_REQBIT_Opt(num)
#define ORDALIS_PROTO_REQBIT_Rep(num)
#define ORDALIS_PROTO_DEFBIT_ReqTrue(num) | (std::uint64_t{1} << (num))
#define ORDALIS_PROTO_DEFBIT_Req(num)
#define ORDALIS_PROTO_DEFBIT_Opt(num)
#define ORDALIS_PROTO_DEFBIT_Rep(num)

// Sub-type table and container operations per kind.
#define ORDALIS_PROTO_SUB_UInt32(T) nullptr
#define ORDALIS_PROTO_SUB_Int32(T) nullptr
#define ORDALIS_PROTO_SUB_UInt64(T) nullptr
#define ORDALIS_PROTO_SUB_Enum(T) nullptr
#define ORDALIS_PROTO_SUB_Bool(T) nullptr
#define ORDALIS_PROTO_SUB_String(T) nullptr
#define ORDALIS_PROTO_SUB_Bytes(T) nullptr
#define ORDALIS_PROTO_SUB_Message(T) &T::MessageInfo
#define ORDALIS_PROTO_SUB_Array(T) &T::MessageInfo
#define ORDALIS_PROTO_SUB_List(T) &T::MessageInfo
#define ORDALIS_PROTO_SUB_EnumList(T) nullptr
#define ORDALIS_PROTO_OPS_UInt32(T) nullptr
#define ORDALIS_PROTO_OPS_Int32(T) nullptr
#define ORDALIS_PROTO_OPS_UInt64(T) nullptr
#define ORDALIS_PROTO_OPS_Enum(T) nullptr
#define ORDALIS_PROTO_OPS_Bool(T) nullptr
#define ORDALIS_PROTO_OPS_String(T) nullptr
#define ORDALIS_PROTO_OPS_Bytes(T) nullptr
#define ORDALIS_PROTO_OPS_Message(T) nullptr
#define ORDALIS_PROTO_OPS_Array(T) &::proto::TRepeatedOpsFor<::proto::TProtoBufArray<T>>::ops
#define ORDALIS_PROTO_OPS_List(T) &::proto::TRepeatedOpsFor<::proto::TProtoBufClassList<T>>::ops
#define ORDALIS_PROTO_OPS_EnumList(T) nullptr

#define ORDALIS_PROTO_X_MEMBER(num, name, kind, label, T) \
  ORDALIS_PROTO_TYPE_##kind(T) name ORDALIS_PROTO_INIT_##label;
#define ORDALIS_PROTO_X_SETTER(num, name, kind, label, T) ORDALIS_PROTO_SETTER_##kind(num, name, T)
#define ORDALIS_PROTO_X_REQBIT(num, name, kind, label, T) ORDALIS_PROTO_REQBIT_##label(num)
#define ORDALIS_PROTO_X_DEFBIT(num, name, kind, label, T) ORDALIS_PROTO_DEFBIT_##label(num)
#define ORDALIS_PROTO_X_CHECK(num, name, kind, label, T) \
  static_assert((num) > 0 && (num) < 64, "field numbers of the schema are 1..63");

#define ORDALIS_PROTO_MESSAGE(Class, FIELDS)                                       \
 public:                                                                           \
  FIELDS(ORDALIS_PROTO_X_MEMBER)                                                   \
  FIELDS(ORDALIS_PROTO_X_SETTER)                                                   \
  FIELDS(ORDALIS_PROTO_X_CHECK)                                                    \
  static constexpr std::uint64_t kRequiredMask = 0 FIELDS(ORDALIS_PROTO_X_REQBIT); \
  static constexpr std::uint64_t kDefaultMask = 0 FIELDS(ORDALIS_PROTO_X_DEFBIT);  \
  Class() : ::proto::TAbstractProtoBufClass(kRequiredMask, kDefaultMask) {}        \
  Class(const Class&) = default;                                                   \
  Class(Class&&) noexcept = default;                                               \
  Class& operator=(const Class&) = default;                                        \
  Class& operator=(Class&&) noexcept = default;                                    \
  static const ::proto::TMessageInfo& MessageInfo();                               \
  const ::proto::TMessageInfo& GetMessageInfo() const override { return MessageInfo(); }

// For the .cpp that defines the type tables (offsetof on these classes is well defined
// for GCC and Clang: single, non-virtual inheritance).
#define ORDALIS_PROTO_X_FIELDINFO(num, name, kind, label, T) \
  ::proto::TFieldDecl{num,                                   \
                      ::proto::EFieldKind::kind,             \
                      ::proto::ELabel::label,                \
                      #name,                                 \
                      offsetof(ThisClass, name),             \
                      ORDALIS_PROTO_SUB_##kind(T),           \
                      ORDALIS_PROTO_OPS_##kind(T)},

#define ORDALIS_PROTO_X_SPEC(num, name, kind, label, T) \
  , ::proto::TSpec<num, ::proto::EFieldKind::kind, &ThisClass::name>

// Needs uProtoBackWriter.h.
#define ORDALIS_PROTO_DEFINE(Class, Package, FIELDS)                                           \
  const ::proto::TMessageInfo& Class::MessageInfo() {                                          \
    using ThisClass = Class;                                                                   \
    static const ::proto::TMessageInfo info = [] {                                             \
      const ::proto::TFieldDecl fields[] = {FIELDS(ORDALIS_PROTO_X_FIELDINFO)};                \
      ::proto::TMessageInfo mi =                                                               \
          ::proto::BuildMessageInfo(#Class, Package, fields, std::size(fields),                \
                                    []() -> std::unique_ptr<::proto::TAbstractProtoBufClass> { \
                                      return std::make_unique<ThisClass>();                    \
                                    });                                                        \
      mi.encode_back =                                                                         \
          ::proto::TStaticEncoder<ThisClass,                                                   \
                                  ::proto::TSpecList<void FIELDS(ORDALIS_PROTO_X_SPEC)>>::fn;  \
      return mi;                                                                               \
    }();                                                                                       \
    return info;                                                                               \
  }
