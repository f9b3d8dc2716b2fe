// Test helper: what the project's wire schemas keep to, checked on the
// descriptor of a generated message. Header-only, like service_doubles.h.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace zelbo::tolm::common::rpc::test {

// The message is plain proto3: no oneof, reserved or extension range, no
// nested enumeration and no message option, nested types only the entries of
// map fields; no field with a presence keyword, a JSON name or an option,
// and every repeated scalar packed. Any of these would change what the
// registered descriptor says or what goes on the wire.
inline void ExpectPlainProto3(const google::protobuf::Descriptor* d) {
  SCOPED_TRACE(d->full_name());
  EXPECT_EQ(0, d->oneof_decl_count());
  EXPECT_EQ(0, d->reserved_range_count());
  EXPECT_EQ(0, d->extension_range_count());
  EXPECT_EQ(0, d->enum_type_count());
  EXPECT_EQ("", d->options().ShortDebugString());
  for (int n = 0; n < d->nested_type_count(); ++n) {
    EXPECT_TRUE(d->nested_type(n)->options().map_entry()) << d->nested_type(n)->name();
  }
  for (int f = 0; f < d->field_count(); ++f) {
    const google::protobuf::FieldDescriptor* field = d->field(f);
    SCOPED_TRACE(field->name());
    EXPECT_FALSE(field->has_optional_keyword());
    EXPECT_FALSE(field->has_json_name());
    EXPECT_FALSE(field->has_presence() && field->message_type() == nullptr);
    EXPECT_EQ("", field->options().ShortDebugString());
    EXPECT_EQ(field->is_repeated() && field->is_packable(), field->is_packed());
  }
}

}  // namespace zelbo::tolm::common::rpc::test
