-- Strummer: every incoming note plays a chord of fixed-length notes, each
-- a little later than the one before.
-- @param knob spread "Spread ms" 25 0 120
-- @param knob length "Length beats" 1 0.125 4

local shape = {0, 4, 7, 12}

function on_midi(e)
  if e:is_note_on() then
    local ch, root, vel = e:channel(), e:note(), e:velocity()
    for i, interval in ipairs(shape) do
      local note = root + interval
      if note <= 127 then
        tovra.schedule_in_ms((i - 1) * tovra.params.spread, function()
          tovra.note_beats(ch, note, vel, tovra.params.length)
        end)
      end
    end
  elseif not e:is_note_off() then
    tovra.send_midi(e:status(), e:data1(), e:data2(), e:frame())
  end
end

function on_transport(playing)
  if not playing then tovra.cancel_all() end
end
