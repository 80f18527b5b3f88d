/*
 * Serializes one Event to a JSON object in fixed field order, dropping source and target when they
 * are empty, and builds the referer from an application id.
 */
#include "ostrel/event.h"

#include "json/writer.h"

namespace zelk::ostrel {

std::string EncodeEvent(const Event& e) {
  json::ObjectWriter w;
  w.Field("weight", e.weight);
  w.Field("id", e.id);
  w.Field("referer", e.referer);
  w.Field("checkpoint", e.checkpoint);
  w.Field("t", e.t);
  w.FieldOmitEmpty("source", e.source);
  w.FieldOmitEmpty("target", e.target);
  return w.Text();
}

std::string BuildReferer(const std::string& appID) { return "https://" + appID + "/"; }

}  // namespace zelk::ostrel
