// What the pairing listener reads of one HTTP request before it acts on it:
// the fields of the head it judges, whether the head names the listener as
// its host, what a CORS preflight asks for, and the JSON body of a pairing
// or signal request. Everything here sees bytes a page or another local
// program chose, and nothing here needs a socket, so each check can be run
// on its own.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/result.h"

namespace zelk::signal::loopback {

// What the handler reads of a request head; the parser itself moves on to
// read the body.
struct Head {
  std::string method;
  std::string target;
  std::vector<std::string> hosts;
  std::vector<std::string> origins;
  std::string requestMethod;                // Access-Control-Request-Method, the first
  std::vector<std::string> requestHeaders;  // Access-Control-Request-Headers, each value
  bool keepAlive = false;
};

Head ReadHead(const boost::beast::http::request_parser<boost::beast::http::empty_body>& p);

// Whether the head has exactly one Host, and it is "127.0.0.1:<port>",
// "[::1]:<port>" or "localhost:<port>" (letter case ignored): a page cannot
// reach the listener through a name it controls.
bool HostAllowed(const Head& h, int port);

// A preflight may ask only for POST and for no header but Content-Type.
bool PreflightAsks(const Head& h);

// How many whole request heads `bytes` holds (each ends in an empty line):
// what a client sent ahead of the answer it has not read yet.
std::size_t HeadsIn(std::string_view bytes);

// The body of a pairing (token and offer) or signal (offer) request.
struct Request {
  std::string token;
  std::string offer;
};

// A JSON object (white space around it allowed) whose "token" and "offer"
// are strings or absent, keys matched exactly, with a non-empty
// offer; an error naming what is wrong otherwise.
base::Result<Request> ParseRequest(std::string_view body);

}  // namespace zelk::signal::loopback
