/*
 * Runs the SOAP methods that work on a whole request document. WSQL_RunMetaRequest picks a class
 * by the method bits, hands it the caller's credentials and starts processRequest, whose phases
 * stop at the first nonzero status. Sub-requests append their output to the shared response writer
 * in document order; finishOutput notes the length reached, and result() gives that much of the
 * body to the file, warehouse or mail step. Failures are mostly recorded on the writer rather than
 * returned, so one failed sub-request need not stop the next.
 */
#include "websvc/meta_request.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/xml_dom.h"
#include "platform/histexport/histexport.h"
#include "platform/soapclient/soapclient.h"
#include "platform/trace/trace.h"
#include "websvc/anchor.h"
#include "websvc/http_response.h"
#include "websvc/hub_file.h"
#include "websvc/meta_files.h"
#include "websvc/server.h"
#include "websvc/soap_request.h"

namespace {

// The "request" elements of a meta request's document, in order; none when it has none.
std::vector<ZAF_DOMNode*> requestElements(ZAF_XML* document) {
  // The nodes are gathered before any of them is processed, because handling a sub-request may
  // move the document's cursor.
  std::vector<ZAF_DOMNode*> requests;
  size_t count = 0;
  if (document->getArray("request", &count) != 0) return requests;
  // A successful getArray already stands on the first element, so that one is taken before
  // nextNode is called.
  do {
    requests.push_back(document->getCurrentNode());
  } while (document->nextNode() == 0);
  return requests;
}

constexpr int kClient = 1;
constexpr int kServer = 0;
// What a redirect waits for its endpoint, in seconds.
constexpr int kRedirectTimeoutSeconds = 256;

// The text of the first element `tag` anywhere in `document`: true when it has one.
bool elementValue(ZAF_XML* document, const char* tag, std::string* text) {
  // On failure *text keeps its old value, so callers can rely on the default they put there. On
  // success it gets its own copy of the document's text.
  const char* value = nullptr;
  size_t length = 0;
  if (document->getElementValue(tag, &value, &length, nullptr, ZAF_XML::kAnyParent) != 0 ||
      value == nullptr) {
    return false;
  }
  text->assign(value, length);
  return true;
}

// Whether one more sub-request may run: not when the request (with the files it executes) has
// run kMaxMetaSubRequests of them or its reply passed its bound (the error is recorded).
// 0, or the status that ends the request.
int admitSubRequest(HttpResponse* writer) {
  // Checked before the count, so a request that stops because of its size does not use up a
  // sub-request.
  if (writer->replyTooLarge()) return 7;
  // A static call: it draws on the count that belongs to the MetaRequestScope opened in
  // processRequest.
  if (!MetaRequestScope::takeSubRequest()) {
    LOQ1_TRACE(loq1::kError, "Meta request above %d sub-requests", kMaxMetaSubRequests);
    writer->setRequestError(kClient, "Too many sub-requests.", nullptr, 0);
    return 6;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WSQL_MetaRequest

WSQL_MetaRequest::WSQL_MetaRequest(WSQL_Hub* hub, HttpResponse* writer, ZAF_XML* document)
    : WSQL_Request(hub, writer), document_(document) {}

WSQL_MetaRequest::~WSQL_MetaRequest() = default;

int WSQL_MetaRequest::processRequest() {
  // Has to live through all the phases, since retrieveData counts its sub-requests against it.
  MetaRequestScope scope;
  int status = parseCommonParms();
  if (status == 0) status = parseXML();
  if (status == 0) status = setupOutput();
  if (status == 0) status = retrieveData();
  if (status == 0) status = finishOutput();
  if (status == 0) status = transformData();
  // Comes last because it needs the finished output. When an earlier phase fails, for example with
  // 6 for too many sub-requests, nothing is exported or mailed.
  if (status == 0) status = processResults();
  return status;
}

int WSQL_MetaRequest::parseCommonParms() {
  // The document's credentials count only when the caller supplied neither value. A caller with a
  // user id and an empty password keeps both as they are.
  if (metaUser_.empty() && metaPassword_.empty()) {
    elementValue(document_, "userid", &metaUser_);
    elementValue(document_, "password", &metaPassword_);
  }
  elementValue(document_, "stylesheet", &stylesheet_);
  std::string name;
  // The status is not looked at: a prefix that cannot be read stays empty and the request goes on
  // without it. The suffix works the same way.
  if (elementValue(document_, "prefix", &name)) readFile(name.c_str(), &prefix_);
  name.clear();
  if (elementValue(document_, "suffix", &name)) readFile(name.c_str(), &suffix_);
  return 0;
}

int WSQL_MetaRequest::readFile(const char* name, std::string* contents) {
  return readMetaFile(name, contents);
}

int WSQL_MetaRequest::setupOutput() {
  if (!prefix_.empty()) getWriter()->appendText(prefix_.c_str());
  return 0;
}

int WSQL_MetaRequest::finishOutput() {
  if (!suffix_.empty()) getWriter()->appendText(suffix_.c_str());
  TextBuffer* body = getWriter()->getBuffer();
  // Noted after the suffix and before transformData, so that a later note in the body is left out
  // of result().
  resultLength_ = body == nullptr ? 0 : body->length();
  return 0;
}

std::string_view WSQL_MetaRequest::result() const {
  TextBuffer* body = getWriter()->getBuffer();
  if (body == nullptr || body->data() == nullptr) return {};
  // The smaller length keeps the view inside the buffer should the body have become shorter. The
  // view points into the writer's buffer, so use it before anything more is appended.
  return std::string_view(body->data(), std::min(resultLength_, body->length()));
}

int WSQL_MetaRequest::transformData() {
  if (stylesheet_.empty()) return 0;
  char* text = nullptr;
  uint32_t length = 0;
  std::string_view body = result();
  // The body is passed as result() sees it. If it has 500 bytes, the 29-byte failure note makes
  // the reply 529 bytes long, while result() still gives 500.
  transformStatus_ = transformer_.transformObject(body.data(), static_cast<uint32_t>(body.size()),
                                                  stylesheet_.c_str(), &text, &length);
  // No transform produces output here: the client gets its body and the note.
  if (transformStatus_ != 0) getWriter()->appendText("<transform>FAILED</transform>");
  // A failed transform does not end the request, so the output is still exported or mailed.
  return 0;
}

int WSQL_MetaRequest::retrieveData() {
  std::vector<ZAF_DOMNode*> requests = requestElements(document_);

  for (ZAF_DOMNode* element : requests) {
    // A refusal ends the whole request with 6 or 7, unlike a failing sub-request, after which the
    // loop goes on.
    if (int refused = admitSubRequest(getWriter())) return refused;
    // Cleared for each element; otherwise one without an id would be wrapped in the id of the one
    // before.
    subRequestId_.clear();
    const char* id = nullptr;
    if (element->getAttribute("id", &id) == 0 && id != nullptr) subRequestId_ = id;
    // Only the first child of a "request" element is run.
    ZAF_DOMNode* first = element->getFirstChild();
    ZAF_XML* fragment = first == nullptr ? nullptr : document_->createFragment(first);
    if (fragment == nullptr || fragment->getRoot() == nullptr) {
      getWriter()->setRequestError(kServer, "Internal error processing sub-request", nullptr, 0);
      // Leaves the loop but not the function: the status is still 0, so the suffix and the later
      // phases follow.
      break;
    }
    std::string tag = fragment->getRoot()->getTagName();
    LOQ1_TRACE(loq1::kFlow, "Sub-request <%s>", tag.c_str());
    insertXMLTagHeader();
    if (tag == "QV_Get") {
      // The status is dropped here and in the branches below, so the remaining elements still run
      // after a failure.
      getRequest(fragment);
    } else if (tag == "QV_Redirect") {
      // Built for this one element and called directly, without processRequest: it has no phases
      // of its own and writes into the same body. It gets no credentials, as the envelope is
      // forwarded with whatever it contains.
      WSQL_RouteRequest route(getHub(), getWriter(), fragment);
      route.routeRequest(fragment->getRoot());
    } else if (tag == "attach") {
      attachRequest(fragment);
    } else if (tag == "insert") {
      insertRequest(fragment);
    } else if (tag == "execute") {
      WSQL_ExecuteRequest execute(getHub(), getWriter(), fragment);
      execute.setCredentials(metaUser_, metaPassword_);
      execute.executeRequest(fragment->getRoot());
    }
    // Runs after failures and unknown tags too, so an opened XML wrapper is closed again.
    insertXMLTagTrailer();
  }
  return 0;
}

void WSQL_MetaRequest::insertXMLTagHeader() {
  if (subRequestId_.empty()) return;
  // The id comes from the request document, so it is escaped before it goes into the attribute.
  getWriter()->appendText(("<XML ID=\"" + escapeForXml(subRequestId_) + "\">").c_str());
}

void WSQL_MetaRequest::insertXMLTagTrailer() {
  // Tests the same member as the header does, so nothing between the two calls may change
  // subRequestId_.
  if (!subRequestId_.empty()) getWriter()->appendText("</XML>");
}

int WSQL_MetaRequest::parseGetRequest(ZAF_XML* fragment) {
  HttpResponse* writer = getWriter();
  parsed_.clientAddress = soapClientAddress(writer);
  // No text is passed, because the query is already a parsed tree and is handed over as the
  // fragment.
  if (WSQL_ParseSoapRequest(writer, getHub(), nullptr, 0, &parsed_, &action_, fragment) != 0) {
    return 1;
  }
  // Both fields must be empty. A query that names only a user id keeps its own empty password, so
  // the caller's password is not paired with another user.
  if (parsed_.userId.empty() && parsed_.password.empty() && !metaUser_.empty()) {
    parsed_.userId = metaUser_;
    parsed_.password = metaPassword_;
    // The option bits mark the two fields as given, just as if the query had named them itself.
    parsed_.options |= ParsedRequest::kOptionUserId | ParsedRequest::kOptionPassword;
  }
  // Follows the credential fallback, so it sees the user the query will run as.
  if (WSQL_SetupGetMethod(writer, &parsed_) != 0) return 1;
  return 0;
}

int WSQL_MetaRequest::getRequest(ZAF_XML* fragment) {
  // The members are reused for each QV_Get; without the reset, a hub alias or user of the previous
  // query could carry over into this one.
  parsed_ = ParsedRequest{};
  action_.clear();
  if (parseGetRequest(fragment) != 0) return 1;
  WSQL_Hub* target = getHub();
  if (!parsed_.hubAlias.empty()) {
    // An alias sends the query to another hub; without one it runs on the hub of the meta request.
    target = startServerThread(parsed_.hubAlias.c_str());
    if (target == nullptr) {
      getWriter()->setRequestError(kClient, "Invalid Hub Alias.", parsed_.hubAlias.c_str(), 0);
      return 1;
    }
  }
  // A virtual call, placed before the query so that a mail's message stands ahead of the query's
  // output, and after the alias check so that a refused query adds none.
  insertRequestData();
  return WSQL_RunParsedRequest(getWriter(), target, &parsed_, action_);
}

int WSQL_MetaRequest::attachRequest(ZAF_XML* fragment) {
  const char* name = fragment->getRoot()->getValue();
  if (name == nullptr) return 0;
  std::string contents;
  if (readFile(name, &contents) != 0) {
    // An unreadable attachment leaves a note in the reply instead of a request error, so it does
    // not by itself keep exportFile from writing.
    getWriter()->appendText("\n<error>Unable to attach file</error>\n");
    return 0;
  }
  getWriter()->appendText(contents.c_str());
  return 0;
}

int WSQL_MetaRequest::insertRequest(ZAF_XML* fragment) {
  ZAF_DOMNode* child = fragment->getRoot()->getFirstChild();
  const char* text = nullptr;
  size_t length = 0;
  // Takes the markup of the first child element only; an empty "insert" adds nothing and is no
  // error.
  if (child == nullptr || fragment->extractMessage(child, &text, &length) != 0) return 0;
  // The copy adds the terminating zero that the extracted text, given by pointer and length, need
  // not have.
  getWriter()->appendText(std::string(text, length).c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// WSQL_ExecuteRequest

int WSQL_ExecuteRequest::parseXML() {
  // hasElement answers 0 when the element exists and leaves the cursor on it. The node is saved
  // for retrieveData, which runs later.
  if (document_->hasElement("filename") != 0) {
    getWriter()->setRequestError(kClient, "Execute filename tag missing.", nullptr, 0);
    return 5;
  }
  filenameNode_ = document_->getCurrentNode();
  return 0;
}

// Reached in two ways: from retrieveData with the "filename" element, and from a sub-request with
// the "execute" element itself, whose text is then the file name.
int WSQL_ExecuteRequest::executeRequest(ZAF_DOMNode* node) {
  HttpResponse* writer = getWriter();
  if (node == nullptr) node = document_->getCurrentNode();
  const char* name = node == nullptr ? nullptr : node->getValue();
  if (name == nullptr || *name == '\0') {
    writer->setRequestError(kClient, "Execute filename missing.", nullptr, 0);
    return 5;
  }
  // Lives until the function returns, so it also covers the stored request started at the end,
  // which may execute a further file. Files nested four deep run and a fifth is refused, which
  // also stops a file that executes itself.
  ExecuteDepthGuard depth;
  if (!depth.allowed()) {
    LOQ1_TRACE(loq1::kError, "Execute of \"%s\" nested deeper than %d", name,
               ExecuteDepthGuard::kMaxDepth);
    writer->setRequestError(kClient, "Execute requests nested too deeply.", name, 0);
    return 5;
  }
  std::string contents;
  if (readFile(name, &contents) != 0) {
    writer->setRequestError(kClient, "Unable to open or read execute file.", name, 0);
    return 5;
  }
  std::string action;
  // A stored request that names no credentials runs with those of the caller, who has just
  // logged in with them: stored requests need hold no password (and the files the server
  // serves never show one).
  parsed_ = ParsedRequest{};
  parsed_.userId = metaUser_;
  parsed_.password = metaPassword_;
  // The stored request's status becomes this one's. When the execute is a whole request of its
  // own, a nonzero status therefore skips the suffix and the later phases.
  return WSQL_StartSoapRequest(writer, getHub(), contents.c_str(), contents.size(), &parsed_,
                               &action);
}

// ---------------------------------------------------------------------------------------------
// WSQL_RouteRequest

int WSQL_RouteRequest::retrieveData() {
  std::vector<ZAF_DOMNode*> requests = requestElements(document_);
  for (ZAF_DOMNode* element : requests) {
    if (int refused = admitSubRequest(getWriter())) return refused;
    // A failed redirect is recorded on the writer and answered with 0, so the next element is
    // still forwarded.
    if (routeRequest(element) != 0) break;
  }
  return 0;
}

// The element is a "request" element when the redirect is the whole request, or a "QV_Redirect"
// element when it is a sub-request. Either must carry the endpoint attribute and the envelope.
int WSQL_RouteRequest::routeRequest(ZAF_DOMNode* element) {
  HttpResponse* writer = getWriter();
  const char* endpoint = nullptr;
  if (element == nullptr || element->getAttribute("endpoint", &endpoint) != 0 ||
      endpoint == nullptr) {
    writer->setRequestError(kClient, "No endpoint attribute specified for QV_Redirect request.",
                            nullptr, 0);
    return 0;
  }
  ZAF_DOMNode* envelope = nullptr;
  for (ZAF_DOMNode* child = element->getFirstChild(); child != nullptr;
       child = element->getNextChild()) {
    // The name is compared as written, prefix included: an envelope called "soap:Envelope" is not
    // found. The first match is used and later ones are ignored.
    if (std::strcmp(child->getTagName(), "SOAP-ENV:Envelope") == 0) {
      envelope = child;
      break;
    }
  }
  if (envelope == nullptr) {
    writer->setRequestError(
        kClient, "Unable to redirect SOAP request - SOAP-ENV:Envelope element missing.", nullptr,
        0);
    return 0;
  }
  // Has to come before the envelope is sent, since the endpoint is chosen by the client.
  if (!isRedirectAllowed(endpoint)) {
    LOQ1_TRACE(loq1::kError, "Redirect to \"%s\" refused: not in ZAF_REDIRECT_ENDPOINTS",
               endpoint);
    writer->setRequestError(kClient, "Unable to redirect SOAP request.", endpoint, 0);
    return 0;
  }
  // The fragment starts at the envelope, so the element around it, with its endpoint attribute, is
  // not forwarded.
  ZAF_XML* fragment = document_->createFragment(envelope);
  const char* text = nullptr;
  size_t length = 0;
  if (fragment == nullptr || fragment->extractMessage(fragment->getRoot(), &text, &length) != 0) {
    writer->setNoMemoryError();
    return 0;
  }
  LOQ1_TRACE(loq1::kFlow, "Route to \"%s\"", endpoint);
  char* reply = nullptr;
  size_t replyLength = 0;
  if (ZAF1_SoapRequest(endpoint, text, length, &reply, &replyLength, kRedirectTimeoutSeconds) !=
      0) {
    writer->setRequestError(kClient, "Unable to redirect SOAP request.", endpoint, 0);
    return 0;
  }
  // Copied before the reply is freed, because soapReplyBody works on a view of that buffer. A
  // reply of <SOAP-ENV:Body><r>1</r></SOAP-ENV:Body> passes on <r>1</r>.
  std::string passed(soapReplyBody(std::string_view(reply, replyLength)));
  std::free(reply);
  writer->appendText(passed.c_str());
  LOQ1_TRACE(loq1::kDetail, "SOAP Response:\n%s", passed.c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// WSQL_ExportRequest

WSQL_ExportRequest::~WSQL_ExportRequest() = default;

int WSQL_ExportRequest::initOnce() { return writeHistoryMetafile(); }

int WSQL_ExportRequest::parseXML() {
  // A "warehouse" element wins over a file name: fileName_ stays empty, and processResults goes by
  // that.
  if (document_->hasElement("warehouse") == 0) {
    warehouse_ = true;
    return 0;
  }
  // With neither element the status is still 0: the sub-requests run, and processResults then ends
  // with 6.
  if (!elementValue(document_, "filename", &fileName_)) return 0;
  int status = parseDateTimeVariable(fileName_, variable_);
  // Status 5 does not count as a failure here and the name stays in use. Any other nonzero status
  // ends the request before a sub-request runs.
  if (status == 5) return 0;
  if (status == 6) {
    getWriter()->setRequestError(kClient, "Invalid export filename date/time stamp variable.",
                                 fileName_.c_str(), 0);
  }
  return status;
}

int WSQL_ExportRequest::constructFilename() {
  // The clock is read during setup, so a stamp in the name gives the time before the queries ran,
  // not the time of writing.
  std::string expanded = insertDateTimeValue(fileName_, variable_, WSQL_GetServerClock());
  // An empty path means refused: "sub/out.xml" becomes a full path below the served directory,
  // while "../x" gives an empty one.
  fullFileName_ = exportTargetPath(expanded);
  if (fullFileName_.empty()) {
    LOQ1_TRACE(loq1::kError, "QV_Export filename \"%s\" refused: outside the served directory",
               expanded.c_str());
    getWriter()->setRequestError(kClient, "Unable to open file.", expanded.c_str(), 0);
    return 5;
  }
  LOQ1_TRACE(loq1::kFlow, "QV_Export filename \"%s\"", fullFileName_.c_str());
  return 0;
}

int WSQL_ExportRequest::setupOutput() {
  int status = WSQL_MetaRequest::setupOutput();
  // A warehouse export has no file name and therefore nothing to check here.
  if (fileName_.empty()) return status;
  // The name is checked before any sub-request runs; the file is written only at the end.
  return constructFilename();
}

int WSQL_ExportRequest::processResults() {
  if (!fileName_.empty()) return exportFile();
  if (warehouse_) return exportTable();
  return 6;
}

int WSQL_ExportRequest::exportFile() {
  HttpResponse* writer = getWriter();
  if (writer->hasError()) {
    // A sub-request failed: the file keeps what it had rather than a partial export.
    LOQ1_TRACE(loq1::kFlow, "QV_Export filename \"%s\" not written: the request failed",
               fullFileName_.c_str());
    return 8;
  }
  // writeExportFile walks the directories again, so one swapped for a link since setup is refused
  // with 5.
  int status = writeExportFile(fullFileName_, result());
  // Both errors quote the name the client sent, not the full path on the server.
  if (status == 5) writer->setRequestError(kClient, "Unable to open file.", fileName_.c_str(), 0);
  if (status == 8) writer->setRequestError(kServer, "Error writing to file.", fileName_.c_str(), 0);
  return status;
}

int WSQL_ExportRequest::exportTable() {
  HttpResponse* writer = getWriter();
  WSQL_Anchor* anchor = WSQL_GetCurrentAnchor();
  const WSQL_LocalHubDescription* description = anchor == nullptr ? nullptr : anchor->localHub;
  if (description == nullptr) {
    // "test" and service mode have no local hub description to name the export.
    LOQ1_TRACE(loq1::kError, "Export to the warehouse without a local hub description");
    writer->setRequestError(kServer, "Error attempting to export to Data Warehouse.", nullptr, 0);
    // Returns 0 although the export failed: in this method the recorded error tells the client,
    // not the status.
    return 0;
  }
  std::string nameList = historyNodeNameList(*description);
  std::string record = snapshotRecordPath();
  // Held from writing the snapshot until the export has returned. Without it, another request
  // could overwrite the file before this one's record was taken.
  std::lock_guard<std::mutex> hold(snapshotLock());
  // parsed_ holds what the last QV_Get sub-request left there, so the record carries that query's
  // user id.
  int status = writeHistoryData(snapshotUserIdField(parsed_.userId), result(),
                                WSQL_GetServerClock());
  if (status == 0) {
    // Called only once the snapshot is written. The node names go as one block, each ended by a
    // zero and the list by another, as in "node1\0n2\0\0".
    status = ZAB_ExportHistory(kZabToWarehouse, record.c_str(), 0, 0, 0, 0, 0, 0,
                               description->alias.c_str(), 0, 0, 0, nameList.data(), 0, 0);
    if (status != 0) LOQ1_TRACE(loq1::kError, "History export answered %d", status);
  }
  if (status != 0) {
    writer->setRequestError(kServer, "Error attempting to export to Data Warehouse.", nullptr, 0);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// WSQL_EMailRequest

int WSQL_EMailRequest::parseXML() {
  HttpResponse* writer = getWriter();
  bool hasServer = elementValue(document_, "server", &server_);
  bool hasSender = elementValue(document_, "sender", &sender_);
  bool hasReceiver = elementValue(document_, "receiver", &receiver_);
  // The three optional fields keep a flag, so that an absent element can be told from an empty one
  // when the mail is sent.
  hasSubject_ = elementValue(document_, "subject", &subject_);
  hasAttachmentTitle_ = elementValue(document_, "attachmenttitle", &attachmentTitle_);
  hasMessage_ = elementValue(document_, "message", &message_);
  int status = 0;
  // All three checks run, but the first recorded error becomes the fault: with sender and receiver
  // both missing, the client reads about the sender. Status 6 ends the request before any query
  // runs.
  if (!hasServer) {
    writer->setRequestError(kClient, "Email server name/address missing.", nullptr, 0);
    status = 6;
  }
  if (!hasSender) {
    writer->setRequestError(kClient, "Email sender name missing.", nullptr, 0);
    status = 6;
  }
  if (!hasReceiver) {
    writer->setRequestError(kClient, "Email receiver name missing.", nullptr, 0);
    status = 6;
  }
  return status;
}

int WSQL_EMailRequest::insertRequestData() {
  if (!hasMessage_) return 0;
  // getRequest calls this for each query, so a mail with two QV_Get sub-requests contains the
  // message twice.
  getWriter()->appendText(("<MESSAGE>" + escapeForXml(message_) + "</MESSAGE>\n").c_str());
  return 0;
}

int WSQL_EMailRequest::processResults() {
  std::string_view text = result();
  // Optional fields that were absent go as null, those present but empty as an empty string. The
  // text goes with its length, as a view has no terminating zero of its own.
  int status = ZAB_SendMail(0, server_.c_str(), receiver_.c_str(), sender_.c_str(),
                            hasSubject_ ? subject_.c_str() : nullptr,
                            hasMessage_ ? message_.c_str() : nullptr,
                            hasAttachmentTitle_ ? attachmentTitle_.c_str() : nullptr, text.data(),
                            static_cast<int64_t>(text.size()));
  if (status != 0) {
    LOQ1_TRACE(loq1::kError, "Mail to \"%s\" answered %d", receiver_.c_str(), status);
    getWriter()->setRequestError(kClient, "Unable to email data.", nullptr, 0);
    return 6;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------

int WSQL_RunMetaRequest(HttpResponse* writer, WSQL_Hub* hub, ZAF_XML* tree, uint32_t methodKey,
                        const ParsedRequest& caller) {
  std::unique_ptr<WSQL_MetaRequest> request;
  // The bits are tested in this order and the first match decides, should a key carry more than
  // one.
  if ((methodKey & soap_method::kEMail) != 0) {
    request = std::make_unique<WSQL_EMailRequest>(hub, writer, tree);
  } else if ((methodKey & soap_method::kExport) != 0) {
    request = std::make_unique<WSQL_ExportRequest>(hub, writer, tree);
  } else if ((methodKey & soap_method::kRedirect) != 0) {
    request = std::make_unique<WSQL_RouteRequest>(hub, writer, tree);
  } else if ((methodKey & soap_method::kExecute) != 0) {
    request = std::make_unique<WSQL_ExecuteRequest>(hub, writer, tree);
  } else {
    return 5;
  }
  // Must precede processRequest: parseCommonParms takes the document's credentials when it finds
  // none set.
  request->setCredentials(caller.userId, caller.password);
  return request->processRequest();
}
