# Makes the Windows ZIP's README.txt: PREFACE, then PAGE rendered by MANDOC
# as plain text, every line ended by CR LF, into OUTPUT.
execute_process(COMMAND ${MANDOC} -T ascii ${PAGE}
  OUTPUT_VARIABLE page RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "mandoc could not render ${PAGE}")
endif()
# mandoc's ASCII output marks bold and underline by overstriking: a
# character, a backspace, and the character again (or an underscore
# first). A text file keeps only the character.
string(ASCII 8 backspace)
string(REGEX REPLACE ".${backspace}" "" page "${page}")
file(READ ${PREFACE} preface)
string(REPLACE "\n" "\r\n" text "${preface}\n${page}")
file(WRITE ${OUTPUT} "${text}")
