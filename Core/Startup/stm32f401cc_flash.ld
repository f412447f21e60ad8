/* Memory layout of the STM32F401CC: 256 KB of flash at 0x08000000, 64 KB of RAM at 0x20000000.
   The image runs from flash; .data is copied to RAM and .bss cleared by Reset_Handler. */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 256K
  RAM   (xrw) : ORIGIN = 0x20000000, LENGTH = 64K
}

/* The stack grows down from the top of RAM. */
_estack = ORIGIN(RAM) + LENGTH(RAM);

/* Least heap (the C library's float formatting takes a few hundred bytes) and stack the image
   must leave free; _sbrk stops the heap _Min_Stack_Size below _estack. */
_Min_Heap_Size = 0x200;
_Min_Stack_Size = 0x400;

SECTIONS
{
  /* The core reads the initial stack pointer and the reset vector from here. */
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } > FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    *(.glue_7)
    *(.glue_7t)
    *(.eh_frame)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } > FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata)
    *(.rodata*)
    . = ALIGN(4);
  } > FLASH

  /* Unwind tables of library code; the firmware itself is built without exceptions. */
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM :
  {
    __exidx_start = .;
    *(.ARM.exidx*)
    __exidx_end = .;
  } > FLASH

  /* Run by __libc_init_array. */
  .preinit_array :
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
  } > FLASH
  .init_array :
  {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
  } > FLASH
  .fini_array :
  {
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    PROVIDE_HIDDEN(__fini_array_end = .);
  } > FLASH

  /* Initialised data: runs in RAM, stored in flash right after the code. */
  _sidata = LOADADDR(.data);
  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT> FLASH

  /* The version string firmware_version (VERSION and git describe), for a debugger and the tools;
     the code never reads it. Last in flash, after the .data image, so that nothing before it
     moves when the text changes. */
  .fw_version :
  {
    . = ALIGN(4);
    KEEP(*(.fw_version))
  } > FLASH

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } > RAM

  /* The heap starts at _end. This section only reserves the minimum heap and stack, so an image
     whose data leaves less than that free overflows RAM and fails to link. */
  ._user_heap_stack (NOLOAD) :
  {
    . = ALIGN(8);
    PROVIDE(end = .);
    PROVIDE(_end = .);
    . = . + _Min_Heap_Size;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } > RAM

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(_end + _Min_Heap_Size + _Min_Stack_Size <= _estack,
       "RAM too small: less than _Min_Heap_Size + _Min_Stack_Size left after .data and .bss")
ASSERT(LOADADDR(.fw_version) + SIZEOF(.fw_version) <= ORIGIN(FLASH) + LENGTH(FLASH),
       "image larger than flash")
