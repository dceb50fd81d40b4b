# The message table of the Windows event source (the program is its own EventMessageFile and
# CategoryMessageFile): the three categories (1 service, 2 console, 3 backup job) and, for event
# numbers 0 and 1000 to 1099 (the language file's base 1000 plus every offset the program uses),
# the text "%1", so that the log viewer shows each entry's own text. Made with windmc and windres
# and linked into TARGET.
function(ombrel_event_messages TARGET)
  set(dir ${CMAKE_BINARY_DIR}/event-messages)
  file(MAKE_DIRECTORY ${dir})
  set(mc "MessageIdTypedef=DWORD\n")
  string(APPEND mc "SeverityNames=(Success=0x0:STATUS_SEVERITY_SUCCESS)\n")
  string(APPEND mc "FacilityNames=(Application=0x0:FACILITY_APPLICATION)\n")
  string(APPEND mc "LanguageNames=(English=0x409:MSG00409)\n\n")
  set(categories Service Console Backup)
  set(id 1)
  foreach(name IN LISTS categories)
    string(APPEND mc "MessageId=${id}\nLanguage=English\n${name}\n.\n\n")
    math(EXPR id "${id} + 1")
  endforeach()
  string(APPEND mc "MessageId=0\nLanguage=English\n%1\n.\n\n")
  foreach(id RANGE 1000 1099)
    string(APPEND mc "MessageId=${id}\nLanguage=English\n%1\n.\n\n")
  endforeach()
  file(WRITE ${dir}/EventMessages.mc.tmp "${mc}")
  file(COPY_FILE ${dir}/EventMessages.mc.tmp ${dir}/EventMessages.mc ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT ${dir}/EventMessages.o
    COMMAND ${CMAKE_MC_COMPILER} -h ${dir} -r ${dir} ${dir}/EventMessages.mc
    COMMAND ${CMAKE_RC_COMPILER} -I ${dir} -i ${dir}/EventMessages.rc -o ${dir}/EventMessages.o
    DEPENDS ${dir}/EventMessages.mc
    COMMENT "Event log messages")
  target_sources(${TARGET} PRIVATE ${dir}/EventMessages.o)
  set_source_files_properties(${dir}/EventMessages.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
endfunction()
