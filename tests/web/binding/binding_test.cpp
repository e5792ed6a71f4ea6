#include "web/binding/binding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <msgpuck.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_record.pb.h"

namespace {

namespace binding = web::binding;
using binding::Decoder;
using testing::StartsWith;

struct Address {
  std::string city;
  std::int64_t zip = 0;
  bool operator==(const Address&) const = default;
  static const binding::FieldList& Fields() {
    static const binding::FieldList fields = {
        binding::Text("city", &Address::city).Required(),
        binding::Integer("zip", &Address::zip),
    };
    return fields;
  }
};

struct Card {
  std::string name;
  std::int64_t count = 0;
  double price = 0;
  bool foil = false;
  std::vector<std::string> tags;
  std::vector<std::int64_t> ids;
  Address address;
  std::string rarity;
  bool operator==(const Card&) const = default;
  static const binding::FieldList& Fields() {
    static const binding::FieldList fields = {
        binding::Text("name", &Card::name).Required().Max(10),
        binding::Integer("count", &Card::count).Min(1).Max(99),
        binding::Float("price", &Card::price).Min(0),
        binding::Bool("foil", &Card::foil),
        binding::TextList("tags", &Card::tags).Max(3),
        binding::IntegerList("ids", &Card::ids),
        binding::Record("address", &Card::address),
        binding::Text("rarity", &Card::rarity).OneOf({"common", "rare"}),
    };
    return fields;
  }
};

struct Upload {
  std::string title;
  std::vector<std::string> tags;
  binding::FormFile file;
  binding::FormFile extra;
  static const binding::FieldList& Fields() {
    static const binding::FieldList fields = {
        binding::Text("title", &Upload::title).Required(),
        binding::TextList("tags", &Upload::tags),
        binding::File("file", &Upload::file),
        binding::File("extra", &Upload::extra),
    };
    return fields;
  }
};

std::string ErrorText(const utils::Status& status) { return status ? status->text : "ok"; }

// One request around a fresh framework context.
class Request {
 public:
  Request(std::string method, std::string content_type, std::string query, std::string body)
      : method_(std::move(method)),
        content_type_(std::move(content_type)),
        query_(std::move(query)) {
    request_.method = method_;
    request_.raw_query = query_;
    request_.body = std::move(body);
    if (!content_type_.empty()) request_.headers.push_back({"content-type", content_type_});
    ctx_ = std::make_unique<web::Context>(request_, response_, chain_);
  }

  template <class Record>
  utils::Status Bind(Record& record, const binding::Options& options = {}) {
    return binding::Bind(*ctx_, binding::MakeTarget(record), options);
  }

  web::Context& ctx() { return *ctx_; }
  /// Ends the request: the context and its store go away.
  void End() { ctx_.reset(); }

 private:
  std::string method_;
  std::string content_type_;
  std::string query_;
  web::Request request_;
  web::Response response_;
  web::HandlersChain chain_;
  std::unique_ptr<web::Context> ctx_;
};

// The decoder choice.

struct ChoiceCase {
  std::string method;
  std::string content_type;
  Decoder expected;
};

TEST(ChooseDecoderTest, FollowsMethodAndCutContentType) {
  const std::vector<ChoiceCase> cases = {
      {"POST", "application/json", Decoder::kJson},
      {"POST", "application/json; charset=utf-8", Decoder::kJson},
      {"POST", "application/json ;x", Decoder::kJson},
      {"PUT", "application/json", Decoder::kJson},
      {"DELETE", "application/json", Decoder::kJson},
      {"POST", "APPLICATION/JSON", Decoder::kForm},
      {"GET", "application/json", Decoder::kForm},
      {"get", "application/json", Decoder::kJson},
      {"POST", "", Decoder::kForm},
      {"POST", "application/xml", Decoder::kXml},
      {"POST", "text/xml; charset=utf-8", Decoder::kXml},
      {"POST", "application/x-protobuf", Decoder::kProtobuf},
      {"POST", "application/msgpack", Decoder::kMsgpack},
      {"POST", "application/x-msgpack", Decoder::kMsgpack},
      {"POST", "application/x-www-form-urlencoded", Decoder::kForm},
      {"POST", "multipart/form-data; boundary=x", Decoder::kForm},
      {"POST", "application/jsonx", Decoder::kForm},
  };
  for (const ChoiceCase& c : cases) {
    EXPECT_EQ(binding::ChooseDecoder(c.method, c.content_type), c.expected)
        << c.method << " " << c.content_type;
  }
}

// JSON.

struct BadCase {
  std::string body;
  std::string error;
};

TEST(JsonBindTest, ReportsBadBodiesWrongKindsAndBrokenRules) {
  const std::vector<BadCase> cases = {
      {"", "json: empty body"},
      {"[1]", "json: expected an object"},
      {R"("name")", "json: expected an object"},
      {"null", R"(field "name": is required)"},
      {"{}", R"(field "name": is required)"},
      {R"({"name":""})", R"(field "name": is required)"},
      {R"({"name":"abcdefghijk"})", R"(field "name": must be at most 10 characters)"},
      {"{\"name\":"
       "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}",
       "ok"},
      {R"({"name":"x","count":"3"})", R"(field "count": expected an integer)"},
      {R"({"name":"x","count":1.5})", R"(field "count": expected an integer)"},
      {R"({"name":"x","count":18446744073709551615})", R"(field "count": expected an integer)"},
      {R"({"name":"x","count":0})", R"(field "count": must be at least 1)"},
      {R"({"name":"x","count":100})", R"(field "count": must be at most 99)"},
      {R"({"name":"x","count":null,"price":2})", "ok"},
      {R"({"name":"x","price":-0.5})", R"(field "price": must be at least 0)"},
      {R"({"name":"x","foil":"yes"})", R"(field "foil": expected true or false)"},
      {R"({"name":"x","tags":"a"})", R"(field "tags": expected a list)"},
      {R"({"name":"x","tags":["a",2]})", R"(field "tags[1]": expected a text)"},
      {R"({"name":"x","tags":["a","b","c","d"]})", R"(field "tags": must be at most 3 elements)"},
      {R"({"name":"x","address":"Osaka"})", R"(field "address": expected a record)"},
      {R"({"name":"x","address":{"zip":1}})", R"(field "address.city": is required)"},
      {R"({"name":"x","address":{"city":"c","zip":"1"}})",
       R"(field "address.zip": expected an integer)"},
      {R"({"name":"x","rarity":"epic"})", R"(field "rarity": must be one of: common, rare)"},
  };
  for (const BadCase& c : cases) {
    Request request("POST", "application/json", "", c.body);
    Card card;
    EXPECT_EQ(ErrorText(request.Bind(card)), c.error) << c.body;
  }
  for (std::string broken : {R"({"name":)", R"({"name" "x"})", "{\"name\":\"\xff\"}"}) {
    Request request("POST", "application/json", "", broken);
    Card card;
    EXPECT_THAT(ErrorText(request.Bind(card)), StartsWith("json: ")) << broken;
  }
}

TEST(JsonBindTest, BodyTakenByAnEarlierHandlerIsEmpty) {
  Request request("POST", "application/json", "", R"({"name":"Dragon"})");
  ASSERT_TRUE(request.ctx().ReadBody().ok());
  Card card;
  EXPECT_EQ(ErrorText(request.Bind(card)), "json: empty body");
}

// Forms.

std::string MultipartBody(const std::vector<std::vector<std::string>>& parts) {
  std::string body = "preamble\r\n";
  for (const auto& part : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + part[0] + "\"";
    if (part.size() == 3) body += "; filename=\"" + part[2] + "\"\r\nContent-Type: text/plain";
    body += "\r\n\r\n" + part[1] + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

constexpr const char* kMultipart = "multipart/form-data; boundary=\"XyZ\"";

struct PrecedenceCase {
  std::string method;
  std::string content_type;
  std::string query;
  std::string body;
  std::string name;
  std::vector<std::string> tags;
};

TEST(FormBindTest, SingleValuesComeFromBodyThenQueryThenMultipart) {
  const std::string urlencoded = "application/x-www-form-urlencoded";
  const std::vector<PrecedenceCase> cases = {
      {"POST", urlencoded, "name=query&tags=q", "name=body&tags=b", "body", {"b", "q"}},
      {"PUT", urlencoded + "; charset=utf-8", "name=query", "name=body", "body", {}},
      {"PATCH", urlencoded, "", "name=body", "body", {}},
      {"POST",
       kMultipart,
       "name=query&tags=q",
       MultipartBody({{"name", "part"}, {"tags", "p"}}),
       "query",
       {"q", "p"}},
      {"POST", kMultipart, "", MultipartBody({{"name", "part"}}), "part", {}},
      {"DELETE", urlencoded, "name=query", "name=body", "query", {}},
      {"POST", "text/plain", "name=query", "name=body", "query", {}},
  };
  for (const PrecedenceCase& c : cases) {
    Request request(c.method, c.content_type, c.query, c.body);
    Card card;
    EXPECT_EQ(ErrorText(request.Bind(card)), "ok") << c.method << " " << c.content_type;
    EXPECT_EQ(card.name, c.name) << c.method << " " << c.content_type;
    EXPECT_EQ(card.tags, c.tags) << c.method << " " << c.content_type;
  }
}

TEST(FormBindTest, ReportsMalformedInputAndValuesThatDoNotFit) {
  const std::string urlencoded = "application/x-www-form-urlencoded";
  const std::vector<PrecedenceCase> cases = {
      {"GET", "", "name=%zz", "", "form: malformed query", {}},
      {"GET", "", "name=x%2", "", "form: malformed query", {}},
      {"POST", urlencoded, "", "name=%", "form: malformed body", {}},
      {"GET", "", "name=x&count=abc", "", R"(field "count": expected an integer)", {}},
      {"GET", "", "name=x&count=", "", R"(field "count": must be at least 1)", {}},
      {"GET", "", "name=x&price=inf", "", R"(field "price": expected a finite number)", {}},
      {"GET", "", "name=x&foil=yes", "", R"(field "foil": expected true or false)", {}},
      {"GET", "", "name=x&ids=1&ids=b", "", R"(field "ids[1]": expected an integer)", {}},
      {"GET", "", "name=x&address=Osaka", "", R"(field "address": expected a record)", {}},
      {"GET", "", "count=2", "", R"(field "name": is required)", {}},
      {"POST",
       "multipart/form-data",
       "",
       MultipartBody({{"name", "x"}}),
       "form: multipart body without boundary",
       {}},
      {"POST",
       kMultipart,
       "",
       "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx",
       "form: malformed multipart body",
       {}},
      {"POST", kMultipart, "", "no delimiter at all", "form: malformed multipart body", {}},
  };
  for (const PrecedenceCase& c : cases) {
    Request request(c.method, c.content_type, c.query, c.body);
    Card card;
    EXPECT_EQ(ErrorText(request.Bind(card)), c.name) << c.query << " " << c.body;
  }
}

TEST(FormBindTest, LengthRulesCountBytesOutsideUtf8AsCharacters) {
  // name: required, at most 10 characters.
  const std::vector<BadCase> cases = {
      {"name=%80", "ok"},
      {"name=%80%80%80%80%80%80%80%80%80%80", "ok"},
      {"name=%80%80%80%80%80%80%80%80%80%80%80", R"(field "name": must be at most 10 characters)"},
      {"name=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9", "ok"},
      {"name=%C3%A9%A9%A9%A9%A9%A9%A9%A9%A9%A9%A9",
       R"(field "name": must be at most 10 characters)"},
      {"name=%F0%9F%98%80%F0%9F%98%80%F0%9F%98%80%F0%9F%98%80%F0%9F%98%80%F0%9F%98%80%F0%9F%98%80"
       "%F0%9F%98%80%F0%9F%98%80%F0%9F%98%80",
       "ok"},
      {"name=%FF%FF%FF%FF%FF%FF%FF%FF%FF%FF%FF", R"(field "name": must be at most 10 characters)"},
  };
  for (const BadCase& c : cases) {
    Request request("POST", "application/x-www-form-urlencoded", "", c.body);
    Card card;
    EXPECT_EQ(ErrorText(request.Bind(card)), c.error) << c.body;
  }
}

TEST(MultipartBindTest, SmallFilesStayInMemory) {
  Request request("POST", kMultipart, "",
                  MultipartBody({{"title", "deck"}, {"file", "hello", "deck.txt"}, {"tags", "a"}}));
  Upload upload;
  ASSERT_EQ(ErrorText(request.Bind(upload)), "ok");
  EXPECT_EQ(upload.title, "deck");
  EXPECT_EQ(upload.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(upload.file.filename, "deck.txt");
  EXPECT_EQ(upload.file.content_type, "text/plain");
  EXPECT_EQ(upload.file.size, 5u);
  EXPECT_EQ(upload.file.content, "hello");
  EXPECT_TRUE(upload.file.temp_path.empty());
  EXPECT_EQ(upload.extra.size, 0u);  // no part of that name
}

TEST(MultipartBindTest, FilesBeyondTheMemoryBoundSpillAndGoAwayWithTheRequest) {
  Request request(
      "POST", kMultipart, "",
      MultipartBody({{"title", "deck"}, {"file", "abc", "a.txt"}, {"extra", "defgh", "b.bin"}}));
  Upload upload;
  binding::Options options;
  options.multipart_memory = 4;  // "abc" fits, "defgh" does not
  ASSERT_EQ(ErrorText(request.Bind(upload, options)), "ok");
  EXPECT_EQ(upload.file.content, "abc");
  EXPECT_TRUE(upload.file.temp_path.empty());
  ASSERT_FALSE(upload.extra.temp_path.empty());
  EXPECT_TRUE(upload.extra.content.empty());
  EXPECT_EQ(upload.extra.size, 5u);
  EXPECT_TRUE(std::filesystem::exists(upload.extra.temp_path));
  utils::Result<std::string> contents = upload.extra.Contents();
  ASSERT_TRUE(contents.ok());
  EXPECT_EQ(*contents, "defgh");

  request.End();
  EXPECT_FALSE(std::filesystem::exists(upload.extra.temp_path));
}

// XML.

TEST(XmlBindTest, ReportsBadDocumentsWrongKindsAndBrokenRules) {
  const std::vector<BadCase> cases = {
      {"<card><name>x</name><count>many</count></card>", R"(field "count": expected an integer)"},
      {"<card><name>x</name><address>Osaka</address></card>",
       R"(field "address": expected a record)"},
      {"<card><name>x</name><address><zip>1</zip></address></card>",
       R"(field "address.city": is required)"},
      {"<card rarity=\"epic\"><name>x</name></card>",
       R"(field "rarity": must be one of: common, rare)"},
      {"<card/>", R"(field "name": is required)"},
  };
  for (const BadCase& c : cases) {
    Request request("POST", "application/xml", "", c.body);
    Card card;
    EXPECT_EQ(ErrorText(request.Bind(card)), c.error) << c.body;
  }
  for (std::string broken : {"", "<card><name>x</name>", "<card></kard>", "not xml"}) {
    Request request("POST", "application/xml", "", broken);
    Card card;
    EXPECT_THAT(ErrorText(request.Bind(card)), StartsWith("xml: ")) << broken;
  }
}

// Protocol buffers.

TEST(ProtobufBindTest, DecodesMessagesAndRefusesOtherRecords) {
  cardbot::test::CardQuery sent;
  sent.set_name("Dragon");
  sent.set_count(3);
  Request good("POST", "application/x-protobuf", "", sent.SerializeAsString());
  cardbot::test::CardQuery received;
  ASSERT_EQ(ErrorText(good.Bind(received)), "ok");
  EXPECT_EQ(received.name(), "Dragon");
  EXPECT_EQ(received.count(), 3);

  Request malformed("POST", "application/x-protobuf", "", "\xff\xff\xff");
  EXPECT_EQ(ErrorText(malformed.Bind(received)), "protobuf: malformed message");

  Request not_a_message("POST", "application/x-protobuf", "", sent.SerializeAsString());
  Card card;
  EXPECT_EQ(ErrorText(not_a_message.Bind(card)),
            "protobuf: the record is not a protocol buffers message");

  Request json_into_message("POST", "application/json", "", R"({"name":"Dragon"})");
  EXPECT_EQ(ErrorText(json_into_message.Bind(received)), "json: the record declares no fields");
}

// MessagePack.

// The card of DecodersFillTheSameCard in MessagePack; the malformed cases below cut it short.
std::string EncodeCard() {
  char buffer[256];
  char* w = buffer;
  w = mp_encode_map(w, 8);
  w = mp_encode_str(w, "name", 4);
  w = mp_encode_str(w, "Red Dra!", 8);
  w = mp_encode_str(w, "count", 5);
  w = mp_encode_uint(w, 3);
  w = mp_encode_str(w, "price", 5);
  w = mp_encode_double(w, 1.5);
  w = mp_encode_str(w, "foil", 4);
  w = mp_encode_bool(w, true);
  w = mp_encode_str(w, "tags", 4);
  w = mp_encode_array(w, 2);
  w = mp_encode_str(w, "a", 1);
  w = mp_encode_str(w, "b", 1);
  w = mp_encode_str(w, "ids", 3);
  w = mp_encode_array(w, 2);
  w = mp_encode_int(w, -1);
  w = mp_encode_uint(w, 2);
  w = mp_encode_str(w, "rarity", 6);
  w = mp_encode_str(w, "rare", 4);
  w = mp_encode_str(w, "address", 7);
  w = mp_encode_map(w, 2);
  w = mp_encode_str(w, "city", 4);
  w = mp_encode_str(w, "Osaka", 5);
  w = mp_encode_str(w, "zip", 3);
  w = mp_encode_uint(w, 530);
  return std::string(buffer, w);
}

TEST(MsgpackBindTest, RejectsMalformedAndLyingInputWithoutReadingPastTheBody) {
  const std::string name_key = "\x81\xa4name";
  const std::string card = EncodeCard();
  const std::vector<BadCase> cases = {
      {"", "msgpack: empty body"},
      {"\x91\x01", "msgpack: expected a map"},
      {card.substr(0, card.size() - 1), "msgpack: truncated value"},
      {std::string("\xdd\xff\xff\xff\xff\x01", 6), "msgpack: truncated value"},  // array of 2^32-1
      {std::string("\xdf\xff\xff\xff\xff\x01\x01", 7),
       "msgpack: truncated value"},  // map of 2^32-1
      {name_key + "\xdb\xff\xff\xff\xff"
                  "abc",
       "msgpack: truncated value"},                         // text of 4 GiB
      {name_key + "\xdb\x00", "msgpack: truncated value"},  // cut length
      {name_key + std::string("\xd4\x01\x00", 3), "msgpack: extension values are not supported"},
      {"\x81\x01\x02", "msgpack: map keys must be texts"},
      {name_key + std::string(40, '\x91') + "\x01", "msgpack: values nested too deep"},
      {name_key + "\x03", R"(field "name": expected a text)"},
      {std::string("\x82\xa4name\xa1x\xa5price\xcb\x7f\xf8\x00\x00\x00\x00\x00\x00", 23),
       R"(field "price": expected a finite number)"},
      {"\x80", R"(field "name": is required)"},
  };
  for (const BadCase& c : cases) {
    Request request("POST", "application/msgpack", "", c.body);
    Card record;
    EXPECT_EQ(ErrorText(request.Bind(record)), c.error) << testing::PrintToString(c.body);
  }
}

// Every decoder.

// The card that every case of DecodersFillTheSameCard spells in its decoder's way.
Card ExpectedCard() {
  Card card;
  card.name = "Red Dra!";
  card.count = 3;
  card.price = 1.5;
  card.foil = true;
  card.tags = {"a", "b"};
  card.ids = {-1, 2};
  card.address = {"Osaka", 530};
  card.rarity = "rare";
  return card;
}

void PrintTo(const Card& card, std::ostream* out) {
  *out << "{name " << testing::PrintToString(card.name) << ", count " << card.count << ", price "
       << card.price << ", foil " << card.foil << ", tags " << testing::PrintToString(card.tags)
       << ", ids " << testing::PrintToString(card.ids) << ", address {"
       << testing::PrintToString(card.address.city) << ", " << card.address.zip << "}, rarity "
       << testing::PrintToString(card.rarity) << "}";
}

struct DecoderCase {
  const char* name;
  std::string method;
  std::string content_type;
  std::string query;
  std::string body;
  bool fills_records;  // forms have no nested records: their card keeps an empty address
};

// In the text spelling of forms and queries.
constexpr const char* kFormCard =
    "name=Red+Dra%21&count=3&price=1.5&foil=t&tags=a&tags=b&ids=-1&ids=2&rarity=rare";

std::vector<DecoderCase> DecoderCases() {
  const std::string json =
      R"({"name":"Red Dra\u0021","count":3,"price":1.5,"foil":true,"tags":["a","b"],)"
      R"("ids":[-1,2],"address":{"city":"Osaka","zip":530},"rarity":"rare","unknown":[{}]})"
      " trailing {";  // what follows the first value is not read
  const std::string xml =
      "<?xml version=\"1.0\"?><card rarity=\"rare\"><name>Red Dra&#33;</name><count>3</count>"
      "<price>1.5</price><foil>1</foil><tags>a</tags><tags>b</tags><ids>-1</ids><ids>2</ids>"
      "<address><city>Osaka</city><zip>530</zip></address></card>";
  const std::string msgpack = EncodeCard() + "\xc0";  // a second value is not read
  const std::string multipart = MultipartBody({{"name", "Red Dra!"},
                                               {"count", "3"},
                                               {"price", "1.5"},
                                               {"foil", "true"},
                                               {"tags", "a"},
                                               {"tags", "b"},
                                               {"ids", "-1"},
                                               {"ids", "2"},
                                               {"rarity", "rare"}});
  return {
      {"Json", "POST", "application/json; charset=utf-8", "", json, true},
      // A GET reads its query whatever its content type, and never its body.
      {"QueryOfAGet", "GET", "application/json", kFormCard, R"({"name":"json"})", false},
      {"UrlEncodedBody", "POST", "application/x-www-form-urlencoded", "", kFormCard, false},
      {"MultipartBody", "POST", kMultipart, "", multipart, false},
      {"Xml", "POST", "application/xml", "", xml, true},
      {"TextXml", "POST", "text/xml", "", xml, true},
      {"Msgpack", "POST", "application/msgpack", "", msgpack, true},
      {"XMsgpack", "POST", "application/x-msgpack", "", msgpack, true},
  };
}

TEST(DecodersTest, DecodersFillTheSameCard) {
  for (const DecoderCase& c : DecoderCases()) {
    Request request(c.method, c.content_type, c.query, c.body);
    Card card;
    ASSERT_EQ(ErrorText(request.Bind(card)), "ok") << c.name;
    Card expected = ExpectedCard();
    if (!c.fills_records) expected.address = {};
    EXPECT_EQ(card, expected) << c.name;
  }
}

}  // namespace
