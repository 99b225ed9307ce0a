/*
 * Turns three kinds of RPC parameter into the blocks that go on the wire, rebuilds the work buffer
 * from its block on the receiving side, and copies or prints request lists. Each to_xmit routine
 * is paired with a free_xmit routine that knows who owns the block: a predicate's block is
 * borrowed, an instruction form is either allocated or the one static empty form, and a work form
 * is a fresh allocation. Lengths are checked before they size an allocation or bound a copy.
 * Failures end in a raised status, an empty result or null, depending on the routine.
 */
#include "framework/proxy/transmit.h"

#include <cstring>
#include <new>

#include "framework/base/condition_codes.h"
#include "framework/base/ffdc.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc_repr.h"
#include "platform/trace/trace.h"

namespace {

// Forms live in raw storage sized to what they carry; these allocate and release it.
template <typename T>
T* allocateForm(size_t size) {
  // The size is in bytes and sizeof(T) plays no part in it. With nothrow a failed allocation comes
  // back as null, which the instruction routine answers with the empty form and the work buffer
  // routine with a raised status.
  return static_cast<T*>(::operator new(size, std::nothrow));
}
void releaseForm(void* form) { ::operator delete(form); }

// Starts from the address of the whole allocation, since the text runs past the two bytes the
// struct declares.
uint8_t* instructionBytes(AGX_NCS_Instructions_xmit_t* form) {
  return reinterpret_cast<uint8_t*>(form) + offsetof(AGX_NCS_Instructions_xmit_t, bytes);
}
uint8_t* workData(AGX_NCS_RegEx_WorkA_xmit_t* form) {
  return reinterpret_cast<uint8_t*>(form) + offsetof(AGX_NCS_RegEx_WorkA_xmit_t, data);
}

// Recognised by its address, not its contents: the free routine compares pointers, so this object
// must stay the one that is handed out.
AGX_NCS_Instructions_xmit_t emptyInstructions{0, {0, 0}};

template <size_t N>
void copyField(char (&destination)[N], const char (&source)[N]) {
  // Stops at N - 1 so the terminator fits even when the source has none: a full 12-byte field
  // gives 11 characters and a NUL. Bytes after the terminator are not written.
  size_t length = strnlen(source, N - 1);
  std::memcpy(destination, source, length);
  destination[length] = '\0';
}

}  // namespace

void AGX_NCS_Thresholds_to_xmit_rep(const ProxyPredicate* predicate, const PredicateInfo** form) {
  const PredicateInfo* info = predicate ? predicate->GetPredicateInfo() : nullptr;
  if (!info) {
    LOQ1_TRACE(loq1::kError, "Error: predicate holds no predicate information");
    // The trace and the assignment below use info unconditionally, so they rely on this raise not
    // returning.
    HOP1__Raise(agx::kNotAvailable);
  }
  LOQ1_TRACE(loq1::kDump, "Thresholds: type <%d>, planLen <%d>, litLen <%d>, lastByte <%d>\n",
             info->type, info->planLen, info->litLen, info->lastByte);
  *form = info;
}

// The block still belongs to the predicate, so there is nothing to release; the form is usable
// only while that block exists.
void AGX_NCS_Thresholds_free_xmit_rep(const PredicateInfo* /*form*/) {}

const AGX_NCS_Instructions_xmit_t* AGX_NCS_Instructions_empty_xmit_rep() { return &emptyInstructions; }

void AGX_NCS_Instructions_to_xmit_rep(const char* text, AGX_NCS_Instructions_xmit_t** form) {
  if (!text) {
    LOQ1_TRACE(loq1::kDetail, "No instructions.");
    *form = &emptyInstructions;
    return;
  }
  // Looks one byte past the limit at most, which is enough to tell a text that just fits (32766)
  // from a longer one; a text of 70000 bytes also yields 32767 and is refused.
  size_t length = strnlen(text, kMaxInstructionText + 1);
  if (length > kMaxInstructionText) {
    // lastByte is 16 bits and the length travels as an i16: a longer text would wrap both.
    LOQ1_TRACE(loq1::kError, "Error: instructions longer than %zu bytes refused", kMaxInstructionText);
    HOP1__Raise(agx::kTextTooLong);
  }
  // The index of the final byte, not a count. For "abc" it is 4: bytes 0 to 2 are the text, 3 its
  // NUL and 4 the extra zero. Those five bytes and the two of lastByte fit in the 8 allocated.
  uint16_t lastByte = static_cast<uint16_t>(length + 1);
  size_t size = size_t{lastByte} + 4;
  auto* made = allocateForm<AGX_NCS_Instructions_xmit_t>(size);
  if (!made) {
    LOQ1_TRACE(loq1::kError, "Can't allocate %d bytes for instructions \"%s\"", static_cast<int>(size), text);
    *form = &emptyInstructions;
    // An allocation failure raises nothing: the caller gets the same form as for a null text, and
    // only the trace tells the two apart.
    return;
  }
  made->lastByte = lastByte;
  uint8_t* bytes = instructionBytes(made);
  std::memcpy(bytes, text, length);
  bytes[length] = 0;
  bytes[length + 1] = 0;
  if (LOQ1_On(loq1::kDump)) {
    LOQ1_Printf(loq1::kDump, "Instructions: lastByte <%d>\n", lastByte);
    // Dumps the text and its NUL but not the extra zero after them.
    LOQ1_Dump("UTF8instructions: ", bytes, lastByte);
  }
  *form = made;
}

void AGX_NCS_Instructions_free_xmit_rep(AGX_NCS_Instructions_xmit_t* form) {
  if (!form || form == &emptyInstructions) return;
  LOQ1_TRACE(loq1::kDetail, "Deleting trans_t memory @0x%p", static_cast<void*>(form));
  releaseForm(form);
}

void AGX_NCS_RegEx_WorkA_t_to_xmit_rep(const AGX_NCS_RegEx_WorkA_t* work,
                                       AGX_NCS_RegEx_WorkA_xmit_t** form) {
  // A null workArray is accepted as long as no bytes are in use. Past this check len is 0 to
  // 32767, so the cast and the size below cannot wrap.
  if (work->len < 0 || work->workArray_len < 0 || work->workArray_len > work->len ||
      (work->workArray_len > 0 && !work->workArray)) {
    qvagx_ras_throw_sa(static_cast<int>(agx::kInvariantViolated), __FILE__, __LINE__);
  }
  // Four bytes for the two lengths and len + 2 for the data: a capacity of 20 gives 26.
  size_t size = static_cast<size_t>(work->len) + 6;
  auto* made = allocateForm<AGX_NCS_RegEx_WorkA_xmit_t>(size);
  if (!made) qvagx_ras_throw_sa(static_cast<int>(agx::kNotAvailable), __FILE__, __LINE__);
  LOQ1_TRACE(loq1::kDetail, "Allocated %d bytes @0x%p", static_cast<int>(size), static_cast<void*>(made));
  // The unused capacity is part of the form, so it is zeroed rather than left with old heap
  // contents. With 7 of 20 bytes in use, the 15 data bytes after them are 0.
  std::memset(made, 0, size);
  made->len = work->len;
  made->workArray_len = work->workArray_len;
  // An empty buffer may have a null workArray, which memcpy does not accept even for zero bytes.
  if (work->workArray_len != 0) {
    std::memcpy(workData(made), work->workArray, static_cast<size_t>(work->workArray_len));
  }
  *form = made;
}

void AGX_NCS_RegEx_WorkA_t_free_xmit_rep(AGX_NCS_RegEx_WorkA_xmit_t* form) {
  if (!form) return;
  LOQ1_TRACE(loq1::kDetail, "Deleting buffer @0x%p", static_cast<void*>(form));
  releaseForm(form);
}

// The result is emptied before any check, so the early failures need no cleanup. A buffer that
// *work held before the call is overwritten, not released.
void AGX_NCS_RegEx_WorkA_t_from_xmit_rep(uint32_t drep, const AGX_NCS_RegEx_WorkA_xmit_t* form,
                                         AGX_NCS_RegEx_WorkA_t* work) {
  *work = {0, 0, nullptr};
  LOQ1_TRACE(loq1::kDetail, "Input xmit_workA->workArray_len is %d bytes", form->workArray_len);
  if (form->workArray_len < 1) return;
  // From here on 1 <= workArray_len <= len, which keeps the size positive and every copy below
  // inside the new buffer.
  if (form->len < form->workArray_len) {
    LOQ1_TRACE(loq1::kError, "Error: work buffer uses %d bytes of %d", form->workArray_len, form->len);
    return;
  }
  size_t size = static_cast<size_t>(form->len) + 8;
  auto* data = static_cast<uint8_t*>(::operator new(size, std::nothrow));
  if (!data) {
    LOQ1_TRACE(loq1::kError, "Unable to allocate %d bytes for work buffer!", static_cast<int>(size));
    return;
  }
  LOQ1_TRACE(loq1::kDetail, "Allocated %d bytes @0x%p", static_cast<int>(size), static_cast<void*>(data));
  // Whatever the conversion below leaves out stays zero, such as the characters behind a reserve
  // length that is ignored.
  std::memset(data, 0, size);
  work->len = form->len;
  work->workArray_len = form->workArray_len;
  work->workArray = data;
  const uint8_t* source = reinterpret_cast<const uint8_t*>(form) + offsetof(AGX_NCS_RegEx_WorkA_xmit_t, data);
  uint32_t inUse = static_cast<uint32_t>(form->workArray_len);
  // In the local representation the bytes in use are copied as they are, without interpreting the
  // layout described below.
  if (drep == ZOBR1_StaticData) {
    std::memcpy(data, source, inUse);
    return;
  }
  if (inUse < 4) {
    // Too short for the reserve length: only the leading bytes, unchanged.
    ZOBR1_ConvertArray(drep, convert_kind::kBytes, source, data, inUse);
    return;
  }
  // The data is converted piece by piece because each piece follows its own rule: two single
  // bytes, a 16-bit reserve length at offset 2 that may need swapping, then characters from offset
  // 4 that may need translating.
  ZOBR1_ConvertArray(drep, convert_kind::kBytes, source, data, 1);
  ZOBR1_ConvertArray(drep, convert_kind::kBytes, source + 1, data + 1, 1);
  uint16_t reserve = 0;
  ZOBR1_ConvertArray(drep, convert_kind::kInt16, source + 2, &reserve, 1);
  // Stored before the check, so a length that is then ignored still stands in the buffer; only the
  // local copy is set to 0.
  std::memcpy(data + 2, &reserve, 2);
  LOQ1_TRACE(loq1::kDetail, "Data length from local data is %d", reserve);
  // At least 4 bytes are in use here, so the unsigned subtraction cannot wrap. With 7 in use, a
  // reserve of 3 passes and 5 is ignored.
  if (reserve > inUse - 4 || static_cast<int>(reserve) > form->len) {
    LOQ1_TRACE(loq1::kError, "Invalid reserve data length found (%d)! Ignoring reserve data!", reserve);
    reserve = 0;
  }
  ZOBR1_ConvertArray(drep, convert_kind::kCharacters, source + 4, data + 4, reserve);
}

void AGX_NCS_RegEx_WorkA_t_free(AGX_NCS_RegEx_WorkA_t* work) {
  // A successful free resets the struct to null, so a second call ends here.
  if (!work || !work->workArray) return;
  LOQ1_TRACE(loq1::kDetail, "Deleting buffer @0x%p", static_cast<void*>(work->workArray));
  ::operator delete(work->workArray);
  *work = {0, 0, nullptr};
}

std::unique_ptr<StoredRequest[]> AGX_NcsToStoredRequest(const StoredRequest* list, int n) {
  LOQ1_TRACE(loq1::kDetail, "Creating array for %d items", n);
  if (n < 1) {
    LOQ1_TRACE(loq1::kDetail, "Nothing to do");
    return nullptr;
  }
  if (!list) {
    LOQ1_TRACE(loq1::kError, "Input list pointer is NULL");
    return nullptr;
  }
  // The trailing parentheses zero the entries, which gives the bytes behind each copied string a
  // defined value.
  std::unique_ptr<StoredRequest[]> copy(new (std::nothrow) StoredRequest[static_cast<size_t>(n)]());
  if (!copy) {
    LOQ1_TRACE(loq1::kError, "Unable to allocate StoredRequest array.");
    return nullptr;
  }
  // Copied member by member so that each string is cut and terminated in its own field. A member
  // added to StoredRequest must be added here too, or it stays zero in the copy.
  for (int i = 0; i < n; ++i) {
    const StoredRequest& s = list[i];
    StoredRequest& d = copy[i];
    d.firstTimeWord = s.firstTimeWord;
    d.secondTimeWord = s.secondTimeWord;
    d.ST = s.ST;
    d.TYPE = s.TYPE;
    d.SNUPD = s.SNUPD;
    copyField(d.APPL, s.APPL);
    copyField(d.TABLE, s.TABLE);
    copyField(d.SIT, s.SIT);
    copyField(d.LSTDATE, s.LSTDATE);
    copyField(d.RuleRoot, s.RuleRoot);
    copyField(d.RuleName, s.RuleName);
  }
  return copy;
}

int PrintRequestList(const StoredRequest* list, int n) {
  // A null list with n of 0 passes, so the heading is still printed.
  if (n < 0 || (!list && n > 0)) return 0;
  LOQ1_Printf(loq1::kError, "%d request list entries: ", n);
  for (int i = 0; i < n; ++i) {
    const StoredRequest& e = list[i];
    // The precisions here and below are the field sizes less one (12, 34 and 17 bytes), so a field
    // without a terminator is not read past its end. They must follow any change to the struct.
    LOQ1_Printf(loq1::kError, "APPL: %.*s, TABLE: %.*s, SIT: %.*s", 11, e.APPL, 11, e.TABLE, 33, e.SIT);
    LOQ1_Printf(loq1::kError, "RuleRoot: %.*s, RuleName: %.*s", 33, e.RuleRoot, 33, e.RuleName);
    LOQ1_Printf(loq1::kError, "ST: %d, TYPE: %d, LSTDATE: %.*s <%u, %u> SNUPD: %u", static_cast<int>(e.ST),
                static_cast<int>(e.TYPE), 16, e.LSTDATE, e.firstTimeWord, e.secondTimeWord, e.SNUPD);
  }
  return n;
}
