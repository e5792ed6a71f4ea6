/*
 * Checks how handlers wrapped by PatchCtx share one request, through the order they run in and the
 * response they leave. A test passes lambdas to Run, which wraps them, starts the chain with Next
 * and returns once it has finished; the lambdas record their progress in trace_. An answer both
 * fills the response and stops the chain, whereas a handler that merely returns lets the following
 * one run. Binding errors come back as a status, while a body that cannot be encoded as JSON
 * throws.
 */
#include "modules/context/context.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <string>
#include <vector>

#include "web/json.hpp"

namespace {

using context::Context;

// Smallest type that BindData can fill: the static field list ties the JSON key "name" to the
// member and marks it required.
struct Query {
  std::string name;
  static const web::binding::FieldList& Fields() {
    static const web::binding::FieldList fields = {
        web::binding::Text("name", &Query::name).Required()};
    return fields;
  }
};
using context::CustomMiddle;

// Runs a chain of PatchCtx-wrapped handlers on one request, as the engine would.
class ChainTest : public testing::Test {
 protected:
  // Appends to chain_ and uses the fixture's request and response, so call it once per test. The
  // web::Context is local and gone on return; assertions have to rely on the response, trace_ or
  // captured variables.
  void Run(std::vector<CustomMiddle> handlers) {
    for (auto& handler : handlers) chain_.push_back(context::PatchCtx(std::move(handler)));
    web::Context ctx(request_, response_, chain_);
    ctx.Next();
  }

  // Compares the header name with exact case and returns the first match, or an empty string if
  // there is none.
  std::string ContentType() const {
    for (const auto& [name, value] : response_.headers) {
      if (name == "Content-Type") return value;
    }
    return "";
  }

  web::Request request_;
  web::Response response_;
  web::HandlersChain chain_;
  std::vector<std::string> trace_;
};

TEST_F(ChainTest, AnswerStopsTheChainButRunningCodeGoesOn) {
  Run({[&](Context& c) {
         trace_.push_back("first before");
         c.Next();
         trace_.push_back("first after");
       },
       [&](Context& c) {
         // Answering stops later handlers but does not leave this one, so the next line still
         // runs. Control then returns to the first handler behind its Next call, which puts "first
         // after" last in the trace.
         c.Success();
         trace_.push_back("second after answer");
         c.Next();  // starts nothing once the chain is stopped
       },
       [&](Context&) { trace_.push_back("third"); }});
  EXPECT_EQ(trace_,
            (std::vector<std::string>{"first before", "second after answer", "first after"}));
  EXPECT_EQ(response_.status, 200);
  EXPECT_EQ(response_.body, R"({"message":"success"})");
  EXPECT_EQ(ContentType(), "application/json; charset=utf-8");
}

TEST_F(ChainTest, HandlerThatReturnsLetsTheNextOneRun) {
  Run({[&](Context&) { trace_.push_back("first"); },
       [&](Context& c) { c.DataFormat("body read fail"); }});
  EXPECT_EQ(trace_, std::vector<std::string>{"first"});
  EXPECT_EQ(response_.status, 400);
  EXPECT_EQ(response_.body, R"({"message":"body read fail"})");
}

TEST_F(ChainTest, EachHandlerGetsItsOwnContextAndTheStoreIsShared) {
  const Context* first_context = nullptr;
  Run({[&](Context& c) {
         first_context = &c;
         c.Set("rawbody", std::string("bytes"));
         c.Next();  // keeps this Context alive while the second handler runs
       },
       [&](Context& c) {
         // Comparing addresses proves something only because the first Context is still alive
         // inside its Next call; otherwise the second could reuse its storage.
         EXPECT_NE(&c, first_context);
         const std::any* stored = c.Get("rawbody");
         ASSERT_NE(stored, nullptr);
         EXPECT_EQ(std::any_cast<std::string>(*stored), "bytes");
       }});
}

TEST_F(ChainTest, BindDataDecodesAndAnswersNothing) {
  request_.method = "POST";
  request_.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  request_.body = R"({"name":"Dragon"})";
  Query bound;
  utils::Status first_error, second_error;
  // The first binding consumes the body, so the second finds it empty. That error is only
  // returned: nothing is written and the chain goes on to the third handler.
  Run({[&](Context& c) { first_error = c.BindData(bound); },
       [&](Context& c) {
         Query again;
         second_error = c.BindData(again);  // the first handler took the body
         trace_.push_back("second");
       },
       [&](Context&) { trace_.push_back("third"); }});
  EXPECT_FALSE(first_error);
  EXPECT_EQ(bound.name, "Dragon");
  ASSERT_TRUE(second_error);
  EXPECT_EQ(second_error->text, "json: empty body");
  EXPECT_EQ(trace_, (std::vector<std::string>{"second", "third"}));
  EXPECT_FALSE(response_.written);
  EXPECT_TRUE(response_.headers.empty());
}

TEST_F(ChainTest, NoBodyStatusSendsContentTypeOnly) {
  // Status 204 allows no body, so the object passed here is dropped while the content type is
  // still set.
  Run({[&](Context& c) { c.CustomRes(204, boost::json::object{{"message", "x"}}); }});
  EXPECT_EQ(response_.status, 204);
  EXPECT_EQ(response_.body, "");
  EXPECT_EQ(ContentType(), "application/json; charset=utf-8");
}

TEST_F(ChainTest, HandlersContentTypeStays) {
  Run({[&](Context& c) {
    c.SetHeader("Content-Type", "text/plain");
    c.CustomRes(403, {{"message", "sign verify fail"}});
  }});
  EXPECT_EQ(response_.status, 403);
  EXPECT_EQ(ContentType(), "text/plain");
  EXPECT_EQ(response_.body, R"({"message":"sign verify fail"})");
}

TEST_F(ChainTest, SecondAnswerChangesNothing) {
  // The first answer wins, both against a second one in the same handler and against the next
  // handler, which no longer runs.
  Run({[&](Context& c) {
         c.ServerError();
         c.Forbidden(std::string("late"));
       },
       [&](Context& c) { c.Success(); }});
  EXPECT_EQ(response_.status, 500);
  EXPECT_EQ(response_.body, R"({"message":"internal error"})");
}

TEST_F(ChainTest, NamedAnswersUseTheirCatalogueEntries) {
  struct Case {
    // Pointer to member function, so that one loop can call each named answer in turn.
    void (Context::*answer)(apimsg::Payload);
    int status;
    std::string body;
  };
  // NotFound answers with status 400, not 404.
  const std::vector<Case> cases = {
      {&Context::Success, 200, R"({"message":"success"})"},
      {&Context::ServerError, 500, R"({"message":"internal error"})"},
      {&Context::DataFormat, 400, R"({"message":"data format error"})"},
      {&Context::NotFound, 400, R"({"message":"not found"})"},
      {&Context::LoginFirst, 401, R"({"message":"login first"})"},
      {&Context::Forbidden, 403, R"({"message":"forbidden"})"},
  };
  for (const Case& c : cases) {
    web::Request request;
    web::Response response;
    // The empty payload selects the default message of each answer. The chain is built here
    // instead of through Run because IsAborted has to be asked of the web::Context afterwards.
    web::HandlersChain chain{context::PatchCtx([&](Context& ctx) { (ctx.*c.answer)({}); })};
    web::Context ctx(request, response, chain);
    ctx.Next();
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.body, c.body);
    EXPECT_TRUE(ctx.IsAborted());
  }
}

TEST_F(ChainTest, UnencodableBodyThrowsOutOfTheHandler) {
  // JSON has no NaN, so encoding fails and the exception passes through the wrapper and Next up to
  // the caller. The response stays unwritten and the second handler never starts.
  EXPECT_THROW(Run({[&](Context& c) {
                      c.CustomRes(200, boost::json::object{{"n", std::nan("")}});
                    },
                    [&](Context&) { trace_.push_back("second"); }}),
               web::JsonEncodeError);
  EXPECT_TRUE(trace_.empty());
  EXPECT_FALSE(response_.written);
}

}  // namespace
