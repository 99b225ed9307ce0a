// The meta requests: SOAP methods that act on a whole request document instead of one table.
// QV_EMail (also QV_Email) mails the gathered output, QV_Export writes it to a file of the served
// directory or hands a one-record snapshot to the history export, QV_Redirect forwards SOAP
// envelopes to allowed endpoints, QV_Execute runs a SOAP request stored in a file of the served
// directory.
//
// A meta request lives for one SOAP request (a redirect or execute sub-request for one element),
// on the thread that serves it, and writes into that request's response writer: what it appends
// to the writer's body is the reply, or the first error it recorded becomes the fault.
//
// WSQL_MetaRequest::processRequest runs the phases in order while the status is 0:
// parseCommonParms (stylesheet, prefix and suffix), parseXML, setupOutput (prefix), retrieveData
// (the "request" elements: QV_Get queries, QV_Redirect forwards, attached files, inserted XML,
// executed files, each optionally wrapped in <XML ID="...">), finishOutput (suffix), transformData
// (no transform exists: "<transform>FAILED</transform>" is appended) and processResults.
//
// Files named by a client are confined to the served directory (meta_files.h). An export's file is
// checked before the sub-requests run and written, whole, through a temporary file only when no
// error was recorded; the server's own files are never an export's target. The snapshot
// files are written and handed to the history export under snapshotLock().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "websvc/parsed_request.h"
#include "websvc/request.h"
#include "websvc/utility.h"
#include "websvc/xslt.h"

class HttpResponse;
class WSQL_Hub;
class ZAF_XML;
class ZAF_DOMNode;

class WSQL_MetaRequest : public WSQL_Request {
 public:
  // The hub and the writer outlive the request; so does `document`, which the request reads and
  // whose cursor it moves.
  WSQL_MetaRequest(WSQL_Hub* hub, HttpResponse* writer, ZAF_XML* document);
  ~WSQL_MetaRequest() override;

  // The phases; the status of the last one that ran.
  int processRequest();
  // The credentials the request was let in with (checked by the caller); without them it takes
  // those its document names.
  void setCredentials(const std::string& user, const std::string& password) {
    metaUser_ = user;
    metaPassword_ = password;
  }

 protected:
  virtual int parseXML() { return 0; }
  virtual int setupOutput();
  virtual int finishOutput();
  virtual int retrieveData();
  virtual int insertRequestData() { return 0; }
  virtual int processResults() = 0;

  int parseCommonParms();
  // A file of the served directory: 0 (nothing read without a name), or 1.
  int readFile(const char* name, std::string* contents);
  int getRequest(ZAF_XML* fragment);
  int parseGetRequest(ZAF_XML* fragment);
  int attachRequest(ZAF_XML* fragment);
  int insertRequest(ZAF_XML* fragment);
  int transformData();
  void insertXMLTagHeader();
  void insertXMLTagTrailer();

  // The final output: the body as it was after the suffix (a failed transform's note is not
  // part of it).
  std::string_view result() const;

  ZAF_XML* document_;
  WSQL_XSLT transformer_;
  int transformStatus_ = 0;
  size_t resultLength_ = 0;
  std::string stylesheet_;
  std::string prefix_;
  std::string suffix_;
  std::string subRequestId_;
  ParsedRequest parsed_;
  std::string action_;
  // The credentials the meta request was let in with; a QV_Get sub-request, and a stored request
  // it executes, without credentials of their own run with these.
  std::string metaUser_;
  std::string metaPassword_;
};

class WSQL_ExecuteRequest : public WSQL_MetaRequest {
 public:
  using WSQL_MetaRequest::WSQL_MetaRequest;
  // Runs the SOAP request stored in the file named by `node`'s text (null: the current node):
  // the status of that request; 5 for a missing or unreadable file name, or nesting beyond
  // ExecuteDepthGuard::kMaxDepth (an error recorded).
  int executeRequest(ZAF_DOMNode* node);

 protected:
  int parseXML() override;
  int retrieveData() override { return executeRequest(filenameNode_); }
  int processResults() override { return 0; }

 private:
  ZAF_DOMNode* filenameNode_ = nullptr;
};

class WSQL_RouteRequest : public WSQL_MetaRequest {
 public:
  using WSQL_MetaRequest::WSQL_MetaRequest;
  // Forwards the "SOAP-ENV:Envelope" child of `element` to its "endpoint" attribute and appends
  // the reply's inner body. Always 0; failures are recorded on the writer.
  int routeRequest(ZAF_DOMNode* element);

 protected:
  int retrieveData() override;
  int processResults() override { return 0; }
};

class WSQL_ExportRequest : public WSQL_MetaRequest {
 public:
  using WSQL_MetaRequest::WSQL_MetaRequest;
  ~WSQL_ExportRequest() override;
  // Writes the snapshot meta-file "zafsnap.hdr" at the server start: 0, or 8.
  static int initOnce();

 protected:
  int parseXML() override;
  int setupOutput() override;
  int processResults() override;

  int constructFilename();
  int exportFile();
  int exportTable();

 private:
  std::string fileName_;
  std::string fullFileName_;
  bool warehouse_ = false;
  DateTimeVariable variable_;
};

class WSQL_EMailRequest : public WSQL_MetaRequest {
 public:
  using WSQL_MetaRequest::WSQL_MetaRequest;

 protected:
  int parseXML() override;
  int insertRequestData() override;
  int processResults() override;

 private:
  std::string server_, sender_, receiver_, subject_, message_, attachmentTitle_;
  bool hasSubject_ = false, hasMessage_ = false, hasAttachmentTitle_ = false;
};
