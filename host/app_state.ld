/* The application module's zero-initialised data (the globals of Core/Src/main.cpp), gathered
   between two symbols so the host harness can clear it at power-on as the start-up code clears
   .bss, without naming the globals. Added to the default linker script. */
SECTIONS
{
  .fw_app_bss :
  {
    fw_app_bss_start = .;
    *:main.cpp.o(.bss .bss.*)
    *main.cpp.o(.bss .bss.*)
    fw_app_bss_end = .;
  }
}
INSERT AFTER .bss;
