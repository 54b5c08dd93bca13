/*
 * Pins the protobuf schema from three sides: the exact bytes that messages serialize to, how
 * parsing treats unknown and malformed input, and the field and enum names that reflection
 * reports. Expected bytes are written by hand, so a changed field number, type or enum value shows
 * up as a mismatch. A tag byte is the field number shifted left by three, plus the wire type: 0
 * for varints, 2 for length-delimited data.
 */
#include <gtest/gtest.h>

#include <string>

#include "pb/vallowpb4.pb.h"

namespace vallow::pb {
namespace {

// Takes ints because a braced 0xff would be a narrowing error where char is signed; the cast keeps
// the low byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The wire form reaches disk: fixed encodings of the records' edge cases.
TEST(PbWireTest, ZeroFieldsAreNotWritten) {
  struct Case {
    std::string name;
    std::string got, want;
  };
  vallowpb4::KV kv;
  kv.set_key("k");
  kv.set_version(1);
  vallowpb4::KV done;
  // Field 11 as a varint gives the tag 11 * 8 + 0 = 88, or 0x58.
  done.set_stream_done(true);
  vallowpb4::ManifestChange mc;
  mc.set_id(5);
  // CREATE is the enum's zero value, so setting it adds no bytes and only the id is written.
  mc.set_op(vallowpb4::ManifestChange::CREATE);
  vallowpb4::ManifestChange del;
  del.set_id(5);
  del.set_op(vallowpb4::ManifestChange::DELETE);
  del.set_level(2);
  del.set_key_id(3);
  del.set_compression(1);
  vallowpb4::Checksum crc;
  crc.set_algo(vallowpb4::Checksum::CRC32C);
  crc.set_sum(7);
  vallowpb4::Checksum xx;
  xx.set_algo(vallowpb4::Checksum::XXHash64);
  xx.set_sum(7);
  vallowpb4::DataKey dk;
  dk.set_key_id(1);
  // A negative value is sign-extended to 64 bits, so -1 takes the longest varint: nine 0xff bytes,
  // then 0x01.
  dk.set_created_at(-1);
  vallowpb4::KVList list;
  // Each element gets its own 0x0a tag and length; 3 counts the nested tag, key length and key
  // byte.
  list.add_kv()->set_key("a");
  list.add_kv()->set_key("b");

  const Case cases[] = {
      {"KV without user meta and meta", kv.SerializeAsString(), Bytes({0x0a, 1, 'k', 0x20, 1})},
      {"stream_done alone", done.SerializeAsString(), Bytes({0x58, 1})},
      {"CREATE at level 0", mc.SerializeAsString(), Bytes({0x08, 5})},
      {"DELETE", del.SerializeAsString(), Bytes({0x08, 5, 0x10, 1, 0x18, 2, 0x20, 3, 0x30, 1})},
      {"CRC32C checksum", crc.SerializeAsString(), Bytes({0x10, 7})},
      {"XXHash64 checksum", xx.SerializeAsString(), Bytes({0x08, 1, 0x10, 7})},
      {"negative created_at", dk.SerializeAsString(),
       Bytes({0x08, 1, 0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"repeated KV", list.SerializeAsString(),
       Bytes({0x0a, 3, 0x0a, 1, 'a', 0x0a, 3, 0x0a, 1, 'b'})},
      {"empty message", vallowpb4::KV().SerializeAsString(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PbWireTest, ParsingKeepsUnknownFieldsAndRejectsGarbage) {
  // Field 7 (unused by KV) followed by key.
  std::string in = Bytes({0x38, 9, 0x0a, 1, 'k'});
  vallowpb4::KV kv;
  ASSERT_TRUE(kv.ParseFromString(in));
  EXPECT_EQ(kv.key(), "k");
  EXPECT_EQ(kv.user_meta(), "");  // absent: empty, readers use 0
  std::string out = kv.SerializeAsString();
  // Searches for the pair instead of comparing the whole output, so the unknown field's position
  // is left open.
  EXPECT_NE(out.find(Bytes({0x38, 9})), std::string::npos);

  // The last input has eleven varint bytes after the tag, one more than the ten a 64-bit value can
  // need.
  const std::string bad[] = {
      Bytes({0x0a, 5, 'k'}),  // length past the end
      Bytes({0x20}),          // truncated varint field
      Bytes({0x0b}),          // group start (wire type 3) never closed
      Bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
  };
  for (const std::string& b : bad) {
    vallowpb4::KV k;
    EXPECT_FALSE(k.ParseFromString(b)) << b.size();
  }
}

TEST(PbWireTest, NamesOfTheSchema) {
  EXPECT_EQ(vallowpb4::EncryptionAlgo_Name(vallowpb4::aes), "aes");
  EXPECT_EQ(vallowpb4::ManifestChange::Operation_Name(vallowpb4::ManifestChange::DELETE), "DELETE");
  EXPECT_EQ(vallowpb4::Checksum::Algorithm_Name(vallowpb4::Checksum::XXHash64), "XXHash64");
  struct Case {
    const google::protobuf::Descriptor* d;
    int number;
    const char* name;
    // The derived JSON name drops each underscore and capitalizes the next letter; Id has none and
    // keeps its capital.
    const char* json;
  };
  const Case cases[] = {
      {vallowpb4::KV::descriptor(), 3, "user_meta", "userMeta"},
      {vallowpb4::KV::descriptor(), 5, "expires_at", "expiresAt"},
      {vallowpb4::KV::descriptor(), 10, "stream_id", "streamId"},
      {vallowpb4::KV::descriptor(), 11, "stream_done", "streamDone"},
      {vallowpb4::KVList::descriptor(), 10, "alloc_ref", "allocRef"},
      {vallowpb4::ManifestChange::descriptor(), 1, "Id", "Id"},
      {vallowpb4::ManifestChange::descriptor(), 2, "Op", "Op"},
      {vallowpb4::ManifestChange::descriptor(), 3, "Level", "Level"},
      {vallowpb4::ManifestChange::descriptor(), 5, "encryption_algo", "encryptionAlgo"},
      {vallowpb4::DataKey::descriptor(), 4, "created_at", "createdAt"},
      {vallowpb4::Match::descriptor(), 2, "ignore_bytes", "ignoreBytes"},
  };
  for (const Case& c : cases) {
    const auto* f = c.d->FindFieldByNumber(c.number);
    // Must be an ASSERT, since the next lines dereference f.
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->name(), c.name);
    EXPECT_EQ(f->json_name(), c.json);
  }
  // The unknown-field test above depends on number 7 staying unassigned in KV.
  EXPECT_EQ(vallowpb4::KV::descriptor()->FindFieldByNumber(7), nullptr);
}

}  // namespace
}  // namespace vallow::pb
