/*
 * Exercises the wire codec's reflective JSON mapping. A struct names its JSON keys and members in
 * a static wireFields() tuple of wire::field entries, and wire::decode and wire::encode walk that
 * tuple. The tests cover reading the member kinds Outer holds, and omitting absent optionals on
 * write. They also check that bad input is rejected with a JsonDecodeError that names the field,
 * that non-finite doubles are refused on write, and that EpochSeconds values are range-checked.
 */
#include "relay/WireCodec.h"
#include "relay/GatewayRecords.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

enum class Colour { red, green };

// A nested record with one optional member. It serves as list elements, to test error paths inside
// lists and the omission of empty optionals.
struct Inner {
    QString name;
    std::optional<qint64> count;
    bool operator==(const Inner &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("name", &Inner::name), wire::field("count", &Inner::count));
    }
};

// Gathers the member kinds under test: text, 64-bit integer, double, bool, optional text, a list
// of records, an optional enum and a string-keyed map of doubles.
struct Outer {
    QString id;
    qint64 size = 0;
    double ratio = 0;
    bool on = false;
    std::optional<QString> note;
    QList<Inner> items;
    std::optional<Colour> colour;
    QMap<QString, double> weights;
    bool operator==(const Outer &) const = default;
    static constexpr auto wireFields()
    {
        return std::make_tuple(wire::field("id", &Outer::id), wire::field("size", &Outer::size),
                               wire::field("ratio", &Outer::ratio), wire::field("on", &Outer::on),
                               wire::field("note", &Outer::note), wire::field("items", &Outer::items),
                               wire::field("colour", &Outer::colour), wire::field("weights", &Outer::weights));
    }
};

} // namespace

// Specialising wire::EnumTexts gives the codec a text for each Colour value. A text missing from
// this table fails the read, as the unknown_enum case shows.
template<>
struct wire::EnumTexts<Colour> {
    static constexpr std::array<std::pair<Colour, const char *>, 2> texts{{{Colour::red, "red"}, {Colour::green, "green"}}};
};

namespace {

// Holds a size that a double cannot represent exactly, an item without its optional count, and an
// unknown "extra" key that the read must skip.
const QByteArray kFull = R"({"id":"a","size":9007199254740993,"ratio":0.5,"on":true,"note":"n",
    "items":[{"name":"x","count":3},{"name":"y"}],"colour":"green","weights":{"k":1.5},"extra":[1,2]})";

TEST(WireCodec, ReadsEveryKindOfFieldAndIgnoresUnknownKeys)
{
    const Outer outer = wire::decode<Outer>(kFull);
    EXPECT_EQ(outer.id, "a");
    EXPECT_EQ(outer.size, 9007199254740993LL) << "64-bit integers keep every digit";
    EXPECT_DOUBLE_EQ(outer.ratio, 0.5);
    EXPECT_TRUE(outer.on);
    EXPECT_EQ(outer.note, QStringLiteral("n"));
    ASSERT_EQ(outer.items.size(), 2);
    EXPECT_EQ(outer.items[0].count, 3);
    EXPECT_EQ(outer.items[1].count, std::nullopt);
    EXPECT_EQ(outer.colour, Colour::green);
    EXPECT_DOUBLE_EQ(outer.weights.value("k"), 1.5);
}

// Only id and items are set, so note, colour and the inner count stay empty. Their keys must be
// left out rather than written as null, the output must be compact, and decoding it must give back
// an equal value.
TEST(WireCodec, WritesAndReadsBackLeavingAbsentOptionalsOut)
{
    Outer outer;
    outer.id = "z";
    outer.items = {Inner{"only", std::nullopt}};
    const QByteArray bytes = wire::encode(outer);
    EXPECT_FALSE(bytes.contains("note")) << bytes.constData();
    EXPECT_FALSE(bytes.contains("count")) << bytes.constData();
    EXPECT_FALSE(bytes.contains("null")) << bytes.constData();
    EXPECT_FALSE(bytes.contains('\n')) << "compact output";
    EXPECT_EQ(wire::decode<Outer>(bytes), outer);
}

// A named malformed input, plus a fragment that the error text must contain so that failures point
// at the offending field.
struct BadRead {
    const char *name;
    QByteArray json;
    const char *mentions;
};

// Lets gtest label each case by its name rather than dump its bytes.
void PrintTo(const BadRead &c, std::ostream *os)
{
    *os << c.name;
}


class WireCodecRejects : public ::testing::TestWithParam<BadRead> {};

// Every case must throw JsonDecodeError instead of returning a partial record, and what() must
// contain the case's fragment.
TEST_P(WireCodecRejects, FailsTheWholeRead)
{
    const BadRead &c = GetParam();
    try {
        wire::decode<Outer>(c.json);
        FAIL() << "read succeeded";
    } catch (const wire::JsonDecodeError &error) {
        EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
}

// Each case starts from an otherwise valid object and breaks one thing. The nested case expects
// the path items[0].name, so errors inside lists carry both index and key. The qint64 size refuses
// both a fraction and 1e300, and the bool refuses 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireCodecRejects,
    ::testing::Values(
        BadRead{"missing", R"({"size":1,"ratio":1,"on":true,"items":[],"weights":{}})", "\"id\" is missing"},
        BadRead{"null_required", R"({"id":null,"size":1,"ratio":1,"on":true,"items":[],"weights":{}})", "\"id\" is null"},
        BadRead{"wrong_type", R"({"id":5,"size":1,"ratio":1,"on":true,"items":[],"weights":{}})", "\"id\" is not a text"},
        BadRead{"fraction", R"({"id":"a","size":1.5,"ratio":1,"on":true,"items":[],"weights":{}})", "\"size\""},
        BadRead{"huge", R"({"id":"a","size":1e300,"ratio":1,"on":true,"items":[],"weights":{}})", "\"size\""},
        BadRead{"bool_as_number", R"({"id":"a","size":1,"ratio":1,"on":1,"items":[],"weights":{}})", "\"on\""},
        BadRead{"nested", R"({"id":"a","size":1,"ratio":1,"on":true,"items":[{"count":1}],"weights":{}})", "items[0].name"},
        BadRead{"optional_wrong_type", R"({"id":"a","size":1,"ratio":1,"on":true,"note":3,"items":[],"weights":{}})", "\"note\""},
        BadRead{"unknown_enum", R"({"id":"a","size":1,"ratio":1,"on":true,"items":[],"colour":"blue","weights":{}})", "blue"},
        BadRead{"not_json", "<html>", "not valid JSON"},
        BadRead{"empty", "", "empty"},
        BadRead{"array_for_object", "[]", "not an object"}),
    [](const auto &info) { return std::string(info.param.name); });

// For optional members, JSON null reads as absent, just like a missing key, while null in a
// required field fails. A negative integer is read unchanged.
TEST(WireCodec, NullOptionalReadsAsAbsent)
{
    const Outer outer = wire::decode<Outer>(R"({"id":"a","size":-3,"ratio":2,"on":false,"note":null,"items":[],
        "colour":null,"weights":{}})");
    EXPECT_EQ(outer.note, std::nullopt);
    EXPECT_EQ(outer.colour, std::nullopt);
    EXPECT_EQ(outer.size, -3);
}

// JSON has no NaN or infinity, so encode throws JsonEncodeError rather than writing them. The bad
// value sits inside a map, showing that the check reaches nested values.
TEST(WireCodec, NonFiniteDoubleFailsTheWrite)
{
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Outer outer;
        outer.weights.insert("w", bad);
        EXPECT_THROW(wire::encode(outer), wire::JsonEncodeError);
    }
}

} // namespace

namespace {

// An optional EpochSeconds that converts to double. It is range-checked as it is read.
struct Moment {
    std::optional<wire::EpochSeconds> at;
    static constexpr auto wireFields() { return std::make_tuple(wire::field("at", &Moment::at)); }
};

struct MomentCase {
    const char *name;
    QByteArray json;
    std::optional<double> read;
};
void PrintTo(const MomentCase &c, std::ostream *os) { *os << c.name; }

class EpochSecondsRead : public testing::TestWithParam<MomentCase> {};

// Moments from the relay are range-checked as they are read: one out of range is no moment.
TEST_P(EpochSecondsRead, KeepsOnlyMomentsWithinTheYears1970To9999)
{
    const Moment moment = wire::decode<Moment>(GetParam().json);
    if (GetParam().read) {
        ASSERT_TRUE(moment.at.has_value());
        EXPECT_EQ(double(*moment.at), *GetParam().read);
    } else {
        EXPECT_FALSE(moment.at.has_value());
    }
}

// The range includes 0 and 253402300799 and excludes the next second. Negatives, 1e20, null and a
// missing key all give an empty optional rather than a failed read.
INSTANTIATE_TEST_SUITE_P(
    Moments, EpochSecondsRead,
    testing::Values(MomentCase{"ordinary", R"({"at":1769850123.5})", 1769850123.5},
                    MomentCase{"epoch", R"({"at":0})", 0.0},
                    MomentCase{"last_second_of_9999", R"({"at":253402300799})", 253402300799.0},
                    MomentCase{"1e20", R"({"at":1e20})", std::nullopt},
                    MomentCase{"year_10000", R"({"at":253402300800})", std::nullopt},
                    MomentCase{"negative", R"({"at":-1})", std::nullopt},
                    MomentCase{"null", R"({"at":null})", std::nullopt},
                    MomentCase{"absent", R"({})", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// Out-of-range numbers become absent, but a value of the wrong JSON type still fails the whole
// read.
TEST(EpochSecondsRead, AMomentThatIsNotANumberFailsTheRead)
{
    EXPECT_THROW(wire::decode<Moment>(R"({"at":"2026-01-01"})"), wire::JsonDecodeError);
}

} // namespace
