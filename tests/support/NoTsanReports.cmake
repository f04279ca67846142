# cmake -DREPORTS=folder -P NoTsanReports.cmake: fails, printing them, when ThreadSanitizer wrote any
# report into the folder.
file(GLOB reports "${REPORTS}/tsan.*")
if(reports)
  foreach(report IN LISTS reports)
    file(READ ${report} text)
    message("${report}:\n${text}")
  endforeach()
  list(LENGTH reports count)
  message(FATAL_ERROR "ThreadSanitizer wrote ${count} report(s)")
endif()
