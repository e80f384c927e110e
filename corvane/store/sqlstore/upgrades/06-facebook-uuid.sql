-- v6: Add facebook_uuid column to device table
ALTER TABLE corvane_device ADD COLUMN facebook_uuid uuid;
