// The element descriptor table: one row per code, and the secret flag of a
// row deciding alone whether an element's value may be printed or dumped.
#include "wireTestDoubles.h"

#include <iax2/iax2Ie.h>

#include <gtest/gtest.h>

#include <iomanip>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A value the row's kind accepts, with bytes easy to find in a dump.
std::vector<uint8_t> ValueFor(const XambIAX2IeDescriptor& row)
{
  const unsigned length = row.length.min > 0 ? row.length.min : 6;
  std::vector<uint8_t> value(length);
  for (unsigned i = 0; i < length; ++i)
    value[i] = uint8_t(0xA0 + i);
  return value;
}

}  // namespace

TEST(Iax2IeDescriptors, EveryCodeHasOneRowAndOnlyCredentialsAreSecret)
{
  const std::set<int> secretCodes = {7, 16, 44};  // password, MD5 result, media key
  FakeProcessor processor;
  for (int code = 0; code <= 255; ++code) {
    SCOPED_TRACE(code);
    const XambIAX2IeDescriptor* row = XambIAX2IeDescriptor::Find(BYTE(code));
    if (code < 1 || code > 53) {
      EXPECT_EQ(row, nullptr);
      EXPECT_FALSE(XambIAX2IeDescriptor::IsSecret(BYTE(code)));
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->code, code);
    EXPECT_EQ(row->secret, secretCodes.count(code) == 1);
    EXPECT_EQ(row->length.min, XambIAX2IeLengthOf(row->kind).min);
    EXPECT_EQ(row->length.max, XambIAX2IeLengthOf(row->kind).max);

    // The row's factory makes an element of the row's class, valid for a
    // value its rule accepts.
    const std::vector<uint8_t> value = ValueFor(*row);
    std::unique_ptr<XambIAX2Ie> ie(row->make(BYTE(value.size()), value.data()));
    ASSERT_TRUE(ie->IsValid());
    EXPECT_STREQ(ie->GetClass(), row->name);
    EXPECT_STREQ(ie->GetElementName(), row->name);

    // Printing: a secret element shows its name only.
    std::ostringstream name, printed;
    name << std::setw(17) << row->name;
    printed << *ie;
    EXPECT_EQ(printed.str() == name.str(), row->secret) << printed.str();

    // Dumping a frame that carries it: a secret value is masked, any other shown.
    if (row->kind == XambIAX2IeKind::none)
      continue;
    XambIAX2FullFrameProtocol frame(&processor, iax2wire::cmdNew);
    frame.AppendIe(ie.release());
    ASSERT_TRUE(frame.WriteIeAsBinaryData());
    const uint8_t* written = frame.GetDataPointer() + iax2wire::kFullHeaderSize + 2;
    const std::string valueDump = iax2wire::HexDump(written, value.size());
    const std::string dump(frame.SafeHexDump().View());
    EXPECT_EQ(dump.find(valueDump) != std::string::npos, !row->secret) << dump;
    EXPECT_EQ(dump.find(" **") != std::string::npos, row->secret) << dump;
  }
}
